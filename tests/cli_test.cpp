// Runs the built executable as a person would and checks what it prints and
// how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "testservice.h"
#include "text.h"

namespace {

struct RunResult {
  int status;
  std::string out;  // stdout and stderr together
};

// argv is fixed by the test; nothing here comes from outside.
RunResult run(const std::string& args, const std::string& env = "") {
  std::string cmd = env + " " TOLVANE_BINARY_DIR "/tolvane " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A loopback port held by a socket that listens but never accepts, so a
// service started on it cannot bind.
struct BusyPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::string addr;  // "127.0.0.1:<port>"; empty when no port could be taken

  BusyPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  ~BusyPort() { close(fd); }
};

TEST(CLI, DispatchAndExitStatuses) {
  struct Case {
    std::string args;
    int status;
    std::string starts;
  } cases[] = {
      {"version", 0, "栖木 tolvane 0.3.0 ("},
      {"-v", 0, "栖木 tolvane 0.3.0 ("},
      {"--version", 0, "栖木 tolvane 0.3.0 ("},
      {"help", 1, "栖木 tolvane 0.3.0\n\n  tolvane serve"},
      {"-h", 1, "栖木 tolvane 0.3.0\n\n"},
      {"--help", 1, "栖木 tolvane 0.3.0\n\n"},
      {"serve -h", 0, "Usage of serve:"},
      {"serve --nope", 2, "flag provided but not defined: -nope"},
      {"serve --sync 0s", 2, "-sync 必须是正的时长"},
      {"server --sync=-5m", 2, "-sync 必须是正的时长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(hasPrefix(r.out, c.starts)) << r.out;
  }
}

TEST(CLI, BusyPortEndsAfterBannerAndWarnings) {
  TempDir t;
  BusyPort busy;
  ASSERT_FALSE(busy.addr.empty());
  const std::string& addr = busy.addr;
  RunResult r =
      run("serve --addr " + addr + " --db " + t.str() + "/d/t.db", "TOLVANE_GITLAB_TOKEN= TOLVANE_ADMIN_KEY=");
  EXPECT_EQ(r.status, 1) << r.out;
  size_t banner = r.out.find("栖木 tolvane 0.3.0 (");
  size_t warn = r.out.find("注意：GitLab 令牌是空的");
  size_t listen = r.out.find("开始监听 " + addr);
  ASSERT_NE(banner, std::string::npos) << r.out;
  ASSERT_NE(warn, std::string::npos) << r.out;
  ASSERT_NE(listen, std::string::npos) << r.out;
  EXPECT_LT(banner, warn);
  EXPECT_LT(warn, listen);
  EXPECT_TRUE(contains(r.out, "令牌 （未设置）"));
  // Every entry starts with the local date and time.
  EXPECT_TRUE(r.out.size() > 20 && r.out[4] == '/' && r.out[7] == '/' && r.out[10] == ' ' && r.out[13] == ':') << r.out;
}

// A second service on the port of a running one must not start and split
// the traffic with it.
TEST(CLI, SecondInstanceOnABusyPortEnds) {
  TempDir t;
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    std::string db = t.str() + "/one/t.db";
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(TOLVANE_BINARY_DIR "/tolvane", "tolvane", "serve", "--addr", addr.c_str(), "--db", db.c_str(), nullptr);
    _exit(127);
  }
  // Wait until the first one answers on the port.
  bool up = false;
  for (int i = 0; i < 500 && !up; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!up) usleep(20000);
  }
  ASSERT_TRUE(up);
  RunResult r = run("serve --addr " + addr + " --db " + t.str() + "/two/t.db");
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "开始监听 " + addr)) << r.out;
  EXPECT_TRUE(contains(r.out, "bind")) << r.out;
}

// Start-up clears what a download killed half-way left in the temporary
// directory, and the banner names the GitLab address without its password.
TEST(CLI, StartUpClearsStaleTempFilesAndHidesPasswords) {
  TempDir t;
  std::filesystem::create_directories(t.path / "tmp");
  writeFile(t.path / "tmp", "tolvane-Ab12Cd.zip", "left by a killed download");
  writeFile(t.path / "tmp", "tolvane-Ef34Gh.zip", "a download running now");
  std::filesystem::last_write_time(t.path / "tmp" / "tolvane-Ab12Cd.zip",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  BusyPort busy;
  ASSERT_FALSE(busy.addr.empty());
  RunResult r = run("serve --addr " + busy.addr + " --db " + t.str() + "/d/t.db",
                    "TMPDIR=" + t.str() + "/tmp TOLVANE_GITLAB_BASE=https://bot:pass-word-0123@gitlab.invalid");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(std::filesystem::exists(t.path / "tmp" / "tolvane-Ab12Cd.zip"));
  EXPECT_TRUE(std::filesystem::exists(t.path / "tmp" / "tolvane-Ef34Gh.zip"));
  EXPECT_TRUE(contains(r.out, "清理了 1 个上次中断的下载留下的临时文件")) << r.out;
  EXPECT_TRUE(contains(r.out, "GitLab https://bot:******@gitlab.invalid ")) << r.out;
  EXPECT_FALSE(contains(r.out, "pass-word-0123")) << r.out;
}

TEST(CLI, UnopenableDatabaseIsFatal) {
  TempDir t;
  std::filesystem::create_directories(t.path / "db.db");
  RunResult r = run("serve --addr 127.0.0.1:0 --db " + t.str() + "/db.db");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "打不开数据库 " + t.str() + "/db.db：写不了")) << r.out;
}

}  // namespace
