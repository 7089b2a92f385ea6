// The real service against the GitLab double at a fixed latency per request:
// a first sync, an unchanged re-sync, one edited skill, and how soon a pushed
// change shows in /api/index after the webhook. Each figure is compared with
// the ideal of eight requests always in flight: (requests / 8) × latency.
// The service runs as its own process, so its peak memory (VmHWM) is its own.
//
//   sync_bench [--skills 10000] [--files-per-skill 4] [--delay-ms 20] [--tolvane build-rel/tolvane]
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gitlab_double.h"
#include "jsonio.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Binds a loopback socket to port 0, reads back the port the kernel assigned, and closes the
// socket so the spawned service can bind that port itself.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A field of /proc/<pid>/status in kB, or -1.
long procStatusKB(pid_t pid, const std::string& field) {
  // Reads the spawned service's status file, not this process's. atol skips the blanks after
  // "Field:" and stops at the kB unit. It returns -1 when the field is absent or the file cannot
  // be read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Sum of tolvane_syncs_total over its outcomes: how many syncs have ended.
long syncsEnded(httplib::Client& c) {
  // Each counter line ends with its value after the last space, so a line ending in " 3" adds 3.
  // It returns -1 when /metrics cannot be fetched, which never meets a positive target in
  // waitSyncs.
  auto r = c.Get("/metrics");
  if (!r || r->status != 200) return -1;
  long total = 0;
  std::istringstream in(r->body);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("tolvane_syncs_total{", 0) == 0) total += std::atol(line.c_str() + line.rfind(' ') + 1);
  return total;
}

// parse runs with exceptions off and returns a discarded value on bad input. That value, like a
// failed request, becomes an empty Json.
Json status(httplib::Client& c) {
  auto r = c.Get("/api/status");
  if (!r) return Json();
  Json j = Json::parse(r->body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Polls every 20 ms until at least want syncs have ended. Using >= means a sync that ends between
// two polls is still counted. It gives up and returns false after limitSecs.
bool waitSyncs(httplib::Client& c, long want, double limitSecs) {
  auto t0 = Clock::now();
  while (secondsSince(t0) < limitSecs) {
    if (syncsEnded(c) >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The team is i % 10 and the category i % 50, so skill 5000 lands in team0/cat0/skill5000.
std::string skillDir(int i) {
  return "team" + std::to_string(i % 10) + "/cat" + std::to_string(i % 50) + "/skill" + std::to_string(i);
}

// extra is appended to the description, which lets the edit step plant a marker that shows up in
// /api/index once the new text is published.
std::string skillText(int i, const std::string& extra) {
  return "---\nname: skill" + std::to_string(i) + "\ndescription: A generated skill for the sync benchmark" + extra +
         "\n---\n" + std::string(1200, 'x') + "\n";
}

// A push event for the main branch with an empty commit list. The hook lambda counts only a 202
// answer as accepted.
const char* kPush = R"({"object_kind":"push","ref":"refs/heads/main","commits":[]})";

}  // namespace

int main(int argc, char** argv) {
  int skills = 10000, perSkill = 4, delayMs = 20;
  // By default the service binary is looked for next to this benchmark's own executable.
  std::string tolvane = (std::filesystem::path(argv[0]).parent_path() / "tolvane").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--skills") skills = std::atoi(argv[i + 1]);
    if (a == "--files-per-skill") perSkill = std::atoi(argv[i + 1]);
    if (a == "--delay-ms") delayMs = std::atoi(argv[i + 1]);
    if (a == "--tolvane") tolvane = argv[i + 1];
  }
  const double latency = delayMs / 1000.0;

  // Each skill: SKILL.md, README.md and, below scripts/, the rest of its
  // files; one commit per skill by one of 37 people with Chinese names (so no
  // login look-ups muddle the request counts).
  GitLabDouble d;
  std::map<std::string, std::string> files;
  std::vector<DoubleCommit> commits;
  for (int i = 0; i < skills; i++) {
    std::string dir = skillDir(i);
    files[dir + "/SKILL.md"] = skillText(i, "");
    // perSkill counts SKILL.md, README.md and the scripts. The default 4 gives SKILL.md,
    // README.md, scripts/f2.sh and scripts/f3.sh, while 1 writes SKILL.md alone.
    if (perSkill > 1) files[dir + "/README.md"] = "readme " + std::to_string(i);
    for (int k = 2; k < perSkill; k++)
      files[dir + "/scripts/f" + std::to_string(k) + ".sh"] = "echo " + std::to_string(i);
    commits.push_back({.author = "作者" + std::to_string(i % 37),
                       .createdAt = "2025-08-04T10:32:00.000+09:30",
                       .title = "add skill" + std::to_string(i),
                       .paths = {dir + "/SKILL.md"}});
  }
  // Every prefix ending at a slash is a directory entry of the tree, and the set drops repeats.
  // For example, team1/cat1/skill1/scripts/f2.sh adds team1, team1/cat1, team1/cat1/skill1 and
  // team1/cat1/skill1/scripts.
  std::set<std::string> dirs;
  for (const auto& [path, content] : files)
    for (size_t k = path.find('/'); k != std::string::npos; k = path.find('/', k + 1)) dirs.insert(path.substr(0, k));
  // The tree size printed for the first sync is files plus directories.
  const size_t entries = files.size() + dirs.size();
  d.SetFiles(files);
  d.SetCommits(commits);
  if (!d.Start()) {
    std::fprintf(stderr, "cannot start the GitLab double\n");
    return 1;
  }
  d.SetDelay(std::chrono::milliseconds(delayMs));

  char tmpl[] = "/tmp/sync_bench.XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The service gets only this environment, not the benchmark's own. Metrics are on because
  // syncsEnded reads them, and the webhook secret must match the token header the hook lambda
  // sends.
  std::vector<std::string> env = {"TOLVANE_GITLAB_BASE=" + d.URL(),
                                  "TOLVANE_GITLAB_PROJECT=RDQ-Demo/skills",
                                  "TOLVANE_GITLAB_TOKEN=T",
                                  "TOLVANE_WEBHOOK_SECRET=bench-hook-secret",
                                  "TOLVANE_METRICS=1",
                                  "TOLVANE_TRUST_PROXY=0",
                                  "PATH=/usr/bin:/bin"};
  std::vector<std::string> args = {tolvane, "serve", "--addr", addr, "--db", tmp + "/t.db", "--sync", "1h"};
  std::vector<char*> cargs, cenv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string logPath = tmp + "/service.log";
  // The service's standard error goes to service.log in the temporary directory. fail() names that
  // log, and the directory is kept when the run fails.
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // Timing starts before the spawn, so the wall figure includes the service's start-up.
  auto started = Clock::now();
  if (posix_spawn(&pid, tolvane.c_str(), &fa, nullptr, cargs.data(), cenv.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", tolvane.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  int rc = 0;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s (service log: %s)\n", what, logPath.c_str());
    rc = 1;
  };
  // do/while(false) lets any failed step break straight to the cleanup that stops the service and
  // the double.
  do {
    // 1. First sync.
    if (!waitSyncs(c, 1, 600)) {
      fail("the first sync did not end");
      break;
    }
    double wall = secondsSince(started);
    Json st = status(c);
    int tree = d.Count("tree"), raw = d.Count("raw"), hist = d.Count("commits"), arch = d.Count("archive");
    // Whatever is not tree, raw, history or archive is counted as other, such as the project and
    // members look-ups named in the output.
    int other = d.Total() - tree - raw - hist - arch;
    double took = st.value("lastSyncMs", 0) / 1000.0;
    // If all 40,000 default files were fetched raw at 20 ms, that part alone would be 40000 / 8 ×
    // 0.02 = 100 s.
    double ideal = (tree + raw + hist + arch) / 8.0 * latency;
    long hwm = procStatusKB(pid, "VmHWM"), rss = procStatusKB(pid, "VmRSS");
    auto idx = c.Get("/api/index");
    Json ij = idx ? Json::parse(idx->body, nullptr, false) : Json();
    size_t inIndex = 0;
    // inIndex stays 0 unless the body has the expected shape, and then the skill count check fails
    // the run.
    if (ij.is_object() && ij.contains("index") && ij["index"].is_object() && ij["index"].contains("skills") &&
        ij["index"]["skills"].is_array())
      inIndex = ij["index"]["skills"].size();
    std::printf("First sync: %d skills, %zu tree entries, %d ms per request\n", skills, entries, delayMs);
    std::printf("  requests: %d tree pages, %d raw, %d history, %d archives, %d other (project, members)\n", tree, raw,
                hist, arch, other);
    std::printf(
        "  sync took %.2f s (start-up to end %.2f s); ideal (all of them but other)/8 x latency = %.2f s, ratio %.2f\n",
        took, wall, ideal, took / ideal);
    std::printf("  index: %zu skills (status says %d); phase %s, history %s\n", inIndex, st.value("skills", 0),
                st.value("phase", "?").c_str(), st.value("hasHistory", false) ? "loaded" : "missing");
    std::printf("  service memory: peak (VmHWM) %.1f MB, now (VmRSS) %.1f MB\n", hwm / 1024.0, rss / 1024.0);
    if (inIndex != static_cast<size_t>(skills)) rc = 1;

    // The archives for the skills client are fetched after the sync ends;
    // they are counted apart, once their requests have stopped for a second.
    {
      // Polls once a second until the archive count stops changing. The final quiet second is
      // taken off the elapsed time, so with no archive requests at all shelf comes out near 0.
      auto t0 = std::chrono::steady_clock::now();
      int last = -1, now = d.Count("archive");
      while (now != last) {
        last = now;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        now = d.Count("archive");
      }
      double shelf = secondsSince(t0) - 1.0;
      long shelfHwm = procStatusKB(pid, "VmHWM");
      std::printf("  archives for the skills client after the sync: %d requests in %.2f s; peak (VmHWM) now %.1f MB\n",
                  now - arch, shelf, shelfHwm / 1024.0);
    }

    auto hook = [&] {
      httplib::Headers h{{"X-Gitlab-Token", "bench-hook-secret"}, {"X-Gitlab-Event", "Push Hook"}};
      auto r = c.Post("/api/hook/gitlab", h, kPush, "application/json");
      return r && r->status == 202;
    };

    // 2. Unchanged re-sync.
    long ended = syncsEnded(c);
    // The counters are reset so the re-sync figures count only its own requests.
    d.ResetCounters();
    if (!hook() || !waitSyncs(c, ended + 1, 300)) {
      fail("the unchanged re-sync did not run");
      break;
    }
    st = status(c);
    tree = d.Count("tree"), raw = d.Count("raw"), hist = d.Count("commits");
    took = st.value("lastSyncMs", 0) / 1000.0;
    // The ideal here counts nothing but the tree listing.
    ideal = tree / 8.0 * latency;
    std::printf("Unchanged re-sync: %d tree pages, %d raw, %d history, %d archives, %d requests in all\n", tree, raw,
                hist, d.Count("archive"), d.Total());
    std::printf("  took %.2f s; ideal tree/8 x latency = %.2f s, ratio %.2f\n", took, ideal, took / ideal);

    // 3. One skill edited, pushed, and looked for in /api/index.
    const int victim = skills / 2;
    const std::string marker = " edited for the hook";
    d.SetFile(skillDir(victim) + "/SKILL.md", skillText(victim, marker));
    // The edit commit goes to the front of the list with a later timestamp, ahead of every older
    // commit.
    commits.insert(commits.begin(), DoubleCommit{.author = "作者1",
                                                 .createdAt = "2026-01-04T10:32:00.000+08:00",
                                                 .title = "edit",
                                                 .paths = {skillDir(victim) + "/SKILL.md"}});
    d.SetCommits(commits);
    // As before, the sync count and counters are taken before the hook so that both describe only
    // this sync.
    ended = syncsEnded(c);
    d.ResetCounters();
    auto pushed = Clock::now();
    if (!hook()) {
      fail("the hook was refused");
      break;
    }
    double visible = -1;
    // Polls /api/index every 50 ms for up to 120 s until the marker appears. If it never does,
    // visible stays -1 and the run fails.
    while (secondsSince(pushed) < 120) {
      auto r = c.Get("/api/index");
      if (r && r->body.find(marker) != std::string::npos) {
        visible = secondsSince(pushed);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Waiting for the sync to end lets the status figures that follow describe this sync. Its
    // result is not checked, because visibility was already decided.
    waitSyncs(c, ended + 1, 300);
    st = status(c);
    std::printf("One skill edited: %d tree pages, %d raw, %d history, %d archives, %d requests in all; fetched %d\n",
                d.Count("tree"), d.Count("raw"), d.Count("commits"), d.Count("archive"), d.Total(),
                st.value("lastSyncFetched", -1));
    std::printf("  sync took %.2f s; change visible in /api/index %.2f s after the hook\n",
                st.value("lastSyncMs", 0) / 1000.0, visible);
    std::printf("Service peak memory over the whole run (VmHWM): %.1f MB\n", procStatusKB(pid, "VmHWM") / 1024.0);
    if (visible < 0) rc = 1;
  } while (false);

  // The service is sent SIGTERM and reaped before the double stops.
  kill(pid, SIGTERM);
  int ws = 0;
  waitpid(pid, &ws, 0);
  d.Stop();
  std::error_code ec;
  // The temporary directory is removed only after a clean run without SYNC_BENCH_KEEP set;
  // otherwise its path is printed for inspection.
  if (rc == 0 && !std::getenv("SYNC_BENCH_KEEP"))
    std::filesystem::remove_all(tmp, ec);
  else
    std::fprintf(stderr, "kept %s\n", tmp.c_str());
  return rc;
}
