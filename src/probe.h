// The probe command: checks every GitLab endpoint the service depends on.
#pragma once

#include <string>
#include <vector>

// Runs the command with the arguments after "probe"; returns the exit status.
int cmdProbe(const std::vector<std::string>& args);
