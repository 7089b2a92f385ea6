// A real service on loopback for handler tests: a temporary directory with
// the database and cache, a Store, an optional GitLab client, the Server
// object and its HTTP front on 127.0.0.1 at a free port.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "gitlab.h"
#include "http.h"
#include "server.h"
#include "store.h"
#include "tempdir.h"

// A system temp directory for the whole test program: the first call makes
// it and points TMPDIR at it; it is removed when the program ends. Call it
// during static initialisation so every test runs with it, and files a test
// leaves behind can be listed.
const std::string& privateTempDir();
// Regular files named "tolvane-*" in privateTempDir().
std::vector<std::string> leftTempFiles();

// Writes text to root/rel, creating parent directories.
void writeFile(const std::filesystem::path& root, const std::string& rel, const std::string& text);

struct TestService {
  // cfg.DB is replaced by a database in the temp dir; the cache directory is
  // "<tmp>/cache". A GitLab client is built from cfg.GitLab.
  explicit TestService(Config cfg = Config{});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // A client for this service; each call gives a new connection pool.
  httplib::Client client() const;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Writes a SKILL.md below the cache directory.
  void addSkill(const std::string& rel, const std::string& text);
  // Scans the cache directory and publishes it; marks the service ready.
  void publish();

  TempDir tmp;
  std::unique_ptr<Store> store;
  std::unique_ptr<GitLab> gl;
  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  int port = 0;
};
