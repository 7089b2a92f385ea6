// The process-wide logger: every entry goes to standard error as local time
// "YYYY/MM/DD HH:MM:SS", one space, the message and a line feed.
#pragma once

#include <string>
#include <vector>

// Every configured secret in msg is masked before it is written.
void logLine(const std::string& msg);
// Logs the message and ends the process with exit status 1.
[[noreturn]] void logFatal(const std::string& msg);
// Tests capture what would have been logged.
void setLogSinkForTest(void (*sink)(const std::string& entry));

// The secrets of the process (keys, tokens, passwords), set once at start-up
// before any request runs. Texts shorter than 8 bytes are not masked.
void setSecrets(std::vector<std::string> secrets);
// text with every occurrence of a secret replaced by "******". Used on every
// text a peer wrote or the process built from its settings before it reaches
// a visitor, the status page or the log.
std::string maskSecrets(const std::string& text);
