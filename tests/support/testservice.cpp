/*
 * Builds a complete service for tests on loopback: a Store over a database in a TempDir, a GitLab
 * client, the Server, and its HttpServer on a free port. The construction order matters. The
 * Server receives raw pointers to the store and the GitLab client, and the HTTP front is built
 * from the Server's route table. Separate helpers give the whole program one private TMPDIR and
 * list the files left in it.
 */
#include "testservice.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <stdexcept>

void writeFile(const std::filesystem::path& root, const std::string& rel, const std::string& text) {
  auto p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TestService::TestService(Config cfg) {
  // The database always lives in the temp dir, whatever path the caller set.
  cfg.DB = (tmp.path / "t.db").string();
  auto st = OpenStore(cfg.DB);
  if (st) store = std::move(*st);
  gl = std::make_unique<GitLab>(cfg.GitLab);
  server = std::make_unique<Server>(cfg, store.get(), gl.get(), (tmp.path / "cache").string());
  std::vector<HttpRoute> table = routes(*server);
  http = std::make_unique<HttpServer>(table);
  instrument(*server, *http, table);
  // Port 0 asks for a free port; port is read after start, so url() and client() see the real one.
  if (Outcome o = http->listen("127.0.0.1", 0); !o) throw std::runtime_error(o.msg());
  http->start();
  port = http->port();
}

TestService::~TestService() { http->stop(); }

httplib::Client TestService::client() const {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  return c;
}

void TestService::addSkill(const std::string& rel, const std::string& text) {
  writeFile(tmp.path / "cache", rel + "/SKILL.md", text);
}

void TestService::publish() {
  server->reload();
  server->setState("ready", "");
}

// A function-local static creates the directory on the first call only and removes it at program
// exit; TMPDIR is set only when mkdtemp succeeded.
const std::string& privateTempDir() {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/tolvane-tmpdir-XXXXXX";
      if (mkdtemp(tmpl)) path = tmpl;
      if (!path.empty()) setenv("TMPDIR", path.c_str(), 1);
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

std::vector<std::string> leftTempFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(privateTempDir(), ec)) {
    std::string name = e.path().filename().string();
    // rfind at position 0 is a prefix test, so only names beginning with "tolvane-" are listed.
    if (e.is_regular_file() && name.rfind("tolvane-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}
