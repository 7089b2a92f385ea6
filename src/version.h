// The texts that identify this build, shown in the version line, the banner,
// the status, the wish footer and the metrics.
#pragma once

#include <string>

extern const char* const kVersion;     // "0.3.0"
extern const char* const kBuildStamp;  // "YYYYMMDD-HHMM", fixed at build time

std::string versionLine();  // "栖木 tolvane 0.3.0 (stamp)\n"
