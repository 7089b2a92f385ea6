// gitlab_double: serves a git repository or a plain directory as GitLab REST
// v4 on loopback, for the newcomer demo and manual tries:
//
//   gitlab_double --repo DIR --project RDQ-Demo/skills --token T --addr 127.0.0.1:0
//                 [--member login=Name]... [--delay-ms N]
//
// Prints the base URL on the first line of standard output, then serves until
// SIGINT or SIGTERM. A plain directory gets one synthetic commit touching all
// of its files, so history and bylines have something to show.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "gitlab_double.h"
#include "text.h"

namespace {

int usage(const std::string& msg) {
  if (!msg.empty()) std::cerr << "gitlab_double: " << msg << "\n";
  std::cerr << "usage: gitlab_double --repo DIR [--project GROUP/NAME] [--token T] [--addr 127.0.0.1:PORT]\n"
               "                     [--member login=Name]... [--delay-ms N]\n";
  return 2;
}

std::string gitNow() {
  time_t t = time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000+00:00", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string repo, project = "RDQ-Demo/skills", token = "T", addr = "127.0.0.1:0";
  std::vector<DoubleMember> members;
  long delayMs = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--repo" && value(v))
      repo = v;
    else if (a == "--project" && value(v))
      project = v;
    else if (a == "--token" && value(v))
      token = v;
    else if (a == "--addr" && value(v))
      addr = v;
    else if (a == "--delay-ms" && value(v))
      delayMs = std::atol(v.c_str());
    else if (a == "--member" && value(v) && v.find('=') != std::string::npos)
      members.push_back({v.substr(0, v.find('=')), v.substr(v.find('=') + 1)});
    else if (a == "-h" || a == "--help")
      return usage("");
    else
      return usage("bad argument " + a);
  }
  if (repo.empty()) return usage("--repo is required");
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return usage("--addr must be HOST:PORT");
  std::string host = addr.substr(0, colon);
  int port = std::atoi(addr.substr(colon + 1).c_str());
  // A stand-in that accepts a known token has no business on a public interface.
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return usage("--addr must be a loopback address");

  DoubleOptions opt;
  opt.project = project;
  opt.projectName = project.substr(project.rfind('/') + 1);
  opt.token = token;
  GitLabDouble gl(opt);

  bool isGit = std::filesystem::exists(std::filesystem::path(repo) / ".git") ||
               std::filesystem::exists(std::filesystem::path(repo) / "HEAD");
  Outcome loaded = isGit ? gl.LoadGit(repo) : gl.LoadDir(repo);
  if (!loaded) {
    std::cerr << "gitlab_double: " << loaded.msg() << "\n";
    return 1;
  }
  if (!isGit) {
    // One import commit touching every file gives the history requests an
    // answer without inventing authors per file.
    DoubleCommit c;
    c.author = "Tolvane Demo";
    c.createdAt = gitNow();
    c.title = "Import skills";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(repo, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() || it->is_symlink())
        c.paths.push_back(it->path().lexically_relative(repo).generic_string());
    }
    gl.SetCommits({c});
  }
  gl.SetMembers(members, {});
  gl.SetDelay(std::chrono::milliseconds(delayMs));

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server threads start

  Outcome started = gl.Start(host, port);
  if (!started) {
    std::cerr << "gitlab_double: " << started.msg() << "\n";
    return 1;
  }
  std::cout << gl.URL() << std::endl;
  std::cerr << "gitlab_double: serving " << repo << " as " << project << " (token " << (token.empty() ? "any" : "set")
            << ")\n";
  int sig = 0;
  sigwait(&set, &sig);
  gl.Stop();
  return 0;
}
