// First mirror and history load of a large repository from the GitLab double
// with a fixed latency per request, compared with the ideal of eight requests
// always in flight: (requests / 8) × latency.
//
//   mirror_bench [--skills 2000] [--delay-ms 20]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gitlab.h"
#include "gitlab_double.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int skills = 2000;
  int delayMs = 20;
  // Flags are read in pairs, so an unknown flag is skipped together with its value, and a last
  // flag with no value after it is ignored because the loop needs i + 1 < argc.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--skills") skills = std::atoi(argv[i + 1]);
    if (a == "--delay-ms") delayMs = std::atoi(argv[i + 1]);
  }

  // One double serves both timed phases: a full Sync into an empty cache directory, then
  // LoadHistory over every skill directory. Each is compared with floors worked out from the
  // double's own request counts.
  GitLabDouble d;
  std::vector<DoubleCommit> commits;
  std::vector<std::string> dirs;
  for (int i = 0; i < skills; i++) {
    // The team is i % 10 and the category i % 50. Since 10 divides 50, each category sits under
    // one team. For example, skill 123 goes to team3/cat23/skill123.
    std::string dir = "team" + std::to_string(i % 10) + "/cat" + std::to_string(i % 50) + "/skill" + std::to_string(i);
    d.SetFile(dir + "/SKILL.md",
              "---\nname: skill" + std::to_string(i) + "\ndescription: bench\n---\n" + std::string(1500, 'x'));
    dirs.push_back(dir);
    // Each skill gets one commit touching only its SKILL.md, with authors cycling through 37
    // names. So every directory has history for LoadHistory to find, which the size check at the
    // end relies on.
    commits.push_back({.author = "author" + std::to_string(i % 37),
                       .createdAt = "2025-08-04T10:32:00.000+09:30",
                       .paths = {dir + "/SKILL.md"}});
  }
  d.SetCommits(commits);
  if (!d.Start()) {
    std::fprintf(stderr, "cannot start the GitLab double\n");
    return 1;
  }
  // The latency is set once the double is running and before any timed request is sent.
  d.SetDelay(std::chrono::milliseconds(delayMs));

  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/mirror_bench.XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  int rc = 0;
  {
    GitLab g(GLConfig{d.URL(), "RDQ-Demo/skills", "T", ""});
    const double latency = delayMs / 1000.0;

    auto t0 = std::chrono::steady_clock::now();
    // The second progress text marks the end of the tree listing.
    std::atomic<int64_t> listedNs{0};
    // Only the first progress text with that prefix stores a time, because later ones find
    // listedNs already nonzero. If none arrives, listSecs stays 0 and the whole sync counts as
    // fetching.
    auto r = g.Sync(Context::Background(), tmp + "/cache", [&](const std::string& text) {
      if (text.rfind("正在读取 ", 0) == 0 && listedNs == 0)
        listedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    });
    double syncSecs = seconds(std::chrono::steady_clock::now() - t0);
    double listSecs = listedNs / 1e9;
    if (!r) {
      std::fprintf(stderr, "sync failed: %s\n", r.error().msg.c_str());
      rc = 1;
    } else {
      // The counts come from the double by route name, so the floors use the requests that were
      // actually made.
      int pages = d.Count("tree");
      int files = d.Count("raw");
      int lookups = d.Count("project");
      // Suppose there are 20 tree pages and 2000 files at 20 ms. Then the ideal is (20 + 2000) / 8
      // × 0.02 = 5.05 s.
      double ideal = (pages + files) / 8.0 * latency;
      // The tree pages follow each other; only the files can overlap.
      double strict = (lookups + pages) * latency + files / 8.0 * latency;
      std::printf("Sync: %d skills, %d tree entries, %d ref look-up, %d tree pages, %d files, %d ms per request\n",
                  r->Skills, r->Files, lookups, pages, files, delayMs);
      std::printf("  took %.2f s; ideal (pages+files)/8 x latency = %.2f s, ratio %.2f\n", syncSecs, ideal,
                  syncSecs / ideal);
      std::printf("  with the tree pages taken one after another the floor is %.2f s, ratio %.2f\n", strict,
                  syncSecs / strict);
      std::printf("  listing %.2f s (floor %.2f s), fetching %.2f s (floor %.2f s)\n", listSecs,
                  (lookups + pages) * latency, syncSecs - listSecs, files / 8.0 * latency);
    }

    // The counters are reset so that the history request count leaves out the sync's requests.
    d.ResetCounters();
    t0 = std::chrono::steady_clock::now();
    HistoryMap h = g.LoadHistory(Context::Background(), dirs);
    double histSecs = seconds(std::chrono::steady_clock::now() - t0);
    int requests = d.Count("commits");
    double ideal = requests / 8.0 * latency;
    std::printf("LoadHistory: %zu of %zu directories with history, %d requests\n", h.size(), dirs.size(), requests);
    std::printf("  took %.2f s; ideal requests/8 x latency = %.2f s, ratio %.2f\n", histSecs, ideal, histSecs / ideal);
    // A directory missing from the map fails the run, since every directory was given a commit.
    if (h.size() != dirs.size()) rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return rc;
}
