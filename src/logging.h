// The process-wide logger: every entry goes to standard error as local time
// "YYYY/MM/DD HH:MM:SS", one space, the message and a line feed.
#pragma once

#include <string>

void logLine(const std::string& msg);
// Logs the message and ends the process with exit status 1.
[[noreturn]] void logFatal(const std::string& msg);
// Tests capture what would have been logged.
void setLogSinkForTest(void (*sink)(const std::string& entry));
