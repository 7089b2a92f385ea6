#include "testservice.h"

#include <stdlib.h>

#include <fstream>
#include <random>

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; i++) {
    path = base / ("tolvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void writeFile(const std::filesystem::path& root, const std::string& rel, const std::string& text) {
  auto p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TestService::TestService(Config cfg) {
  cfg.DB = (tmp.path / "t.db").string();
  auto st = OpenStore(cfg.DB);
  if (st) store = std::move(*st);
  gl = std::make_unique<GitLab>(cfg.GitLab);
  server = std::make_unique<Server>(cfg, store.get(), gl.get(), (tmp.path / "cache").string());
  routes(*server, http);
  tuneServer(http);
  port = http.bind_to_any_port("127.0.0.1");
  thread = std::thread([this] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestService::~TestService() {
  http.stop();
  if (thread.joinable()) thread.join();
}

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
    if (e.is_regular_file() && name.rfind("tolvane-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}
