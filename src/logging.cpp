#include "logging.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {
std::mutex gLogMu;  // guards writes to stderr so entries never interleave
void (*gSink)(const std::string&) = nullptr;

std::string stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

void setLogSinkForTest(void (*sink)(const std::string&)) { gSink = sink; }

void logLine(const std::string& msg) {
  std::string entry = stamp() + " " + msg;
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  if (gSink) {
    gSink(entry);
    return;
  }
  std::lock_guard<std::mutex> lock(gLogMu);
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

void logFatal(const std::string& msg) {
  logLine(msg);
  // Background threads (the first sync, request handlers) may still be running;
  // exit() would tear down statics under them and can crash instead of exiting 1.
  // SQLite's journal keeps the database consistent without destructors.
  std::fflush(nullptr);
  std::_Exit(1);
}
