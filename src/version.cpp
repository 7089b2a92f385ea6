/*
 * Defines this build's version texts and joins them into one line.
 */
#include "version.h"

const char* const kVersion = "0.3.0";
const char* const kBuildStamp = TOLVANE_BUILD_STAMP;

std::string versionLine() { return std::string("栖木 tolvane ") + kVersion + " (" + kBuildStamp + ")\n"; }
