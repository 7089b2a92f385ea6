#include "logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace {
std::mutex gLogMu;  // guards writes to stderr so entries never interleave
// Set by tests while service threads may be logging.
std::atomic<void (*)(const std::string&)> gSink{nullptr};
// Shorter texts are left alone: they turn up as ordinary words and numbers
// (a key "2026" would mask every year in the log), and a key that short is
// no secret against guessing anyway.
constexpr size_t kMinSecret = 8;
std::mutex gSecretsMu;  // guards gSecrets
std::shared_ptr<const std::vector<std::string>> gSecrets = std::make_shared<const std::vector<std::string>>();

std::string stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

void setLogSinkForTest(void (*sink)(const std::string&)) { gSink.store(sink); }

void setSecrets(std::vector<std::string> secrets) {
  std::vector<std::string> kept;
  for (auto& s : secrets)
    if (s.size() >= kMinSecret) kept.push_back(std::move(s));
  // Longest first, so a secret that contains another is masked whole.
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto list = std::make_shared<const std::vector<std::string>>(std::move(kept));
  std::lock_guard<std::mutex> lock(gSecretsMu);
  gSecrets = std::move(list);
}

std::string maskSecrets(const std::string& text) {
  std::shared_ptr<const std::vector<std::string>> list;
  {
    std::lock_guard<std::mutex> lock(gSecretsMu);
    list = gSecrets;
  }
  std::string out = text;
  for (const auto& secret : *list) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 6))
      out.replace(at, secret.size(), "******");
  }
  return out;
}

void logLine(const std::string& msg) {
  std::string entry = stamp() + " " + maskSecrets(msg);
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  if (auto sink = gSink.load()) {
    sink(entry);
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
