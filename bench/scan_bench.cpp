// Scan cost against the floor of reading the same files: builds a catalog of
// 5,000 skills (team/cat/skill, 4 KB bodies that mention other skills) in a
// temporary directory, then times
//   (a) a plain read of every SKILL.md (from a known list of paths, and with a
//       directory walk to find them),
//   (b) ScanWithMeta with a metadata map covering every directory,
// and prints both and their ratio. Usage: scan_bench [skills] [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "skill.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// skillName indexes this table with % 24, so it must keep exactly 24 words.
const char* const kWords[] = {"pdf",    "report", "review", "deploy", "query",  "sheet",  "chart",  "build",
                              "test",   "lint",   "docs",   "plan",   "notes",  "triage", "alert",  "audit",
                              "schema", "sync",   "design", "mail",   "ticket", "budget", "sprint", "data"};

// Holds what the timed passes need: the root for the walk, the paths for the known-path read, the
// map handed to ScanWithMeta, and the total bytes for the printed size.
struct Catalog {
  fs::path root;
  std::vector<std::string> files;  // every SKILL.md
  MetaMap meta;
  size_t bytes = 0;
};

// For example, i = 25 gives kWords[1] twice plus the index: report-report-25. The numeric suffix
// keeps every name distinct even where the word pairs repeat every 576 skills.
std::string skillName(int i) {
  std::string n = kWords[i % 24];
  n += "-";
  n += kWords[(i / 24) % 24];
  n += "-" + std::to_string(i);
  return n;
}

// Writes count skills below root as team/cat/name/SKILL.md. For each one it records the path, the
// bytes and metadata entries for the skill, its category and its team.
Catalog generate(const fs::path& root, int count) {
  Catalog c;
  c.root = root;
  // The fixed seed makes the bodies and their cross-references the same on every run.
  std::mt19937 rng(7);
  // The team is i % 10 and the category (i / 10) % 20, which spreads skills over 200 team/category
  // pairs. With 5000 skills each pair holds 25.
  const int teams = 10, cats = 20;
  const std::string filler =
      "Read the input carefully, keep the user's wording, and check each step against the "
      "repository conventions before writing anything. ";
  for (int i = 0; i < count; i++) {
    std::string team = "team" + std::to_string(i % teams);
    std::string cat = "cat" + std::to_string((i / teams) % cats);
    std::string name = skillName(i);
    std::string rel = team + "/" + cat + "/" + name;
    std::string text = "---\nname: " + name + "\ndescription: \"Use when the task needs " + name +
                       ": it explains the steps, the checks and the expected output.\"\nauthor: zhaolei\n---\n";
    text += "# " + name + "\n\n";
    // Filler is added until the text reaches 4096 bytes, so every file ends a little past 4 KiB.
    // Roughly one filler in four names a random skill, which gives the scan's dependency pass
    // edges to find.
    while (text.size() < 4096) {
      text += filler;
      if (rng() % 4 == 0) text += "See " + skillName(static_cast<int>(rng() % count)) + " first. ";
      if (rng() % 8 == 0) text += "\n\n";
    }
    fs::create_directories(root / rel);
    std::ofstream(root / rel / "SKILL.md", std::ios::binary) << text;
    c.files.push_back((root / rel / "SKILL.md").string());
    c.bytes += text.size();
    // A skill directory gets TreeMeta{0, 1, ""}. Its category and team entries each gain one in
    // Files per skill beneath them, created on first use by operator[].
    c.meta[rel] = TreeMeta{0, 1, ""};
    c.meta[team + "/" + cat].Files++;
    c.meta[team].Files++;
  }
  return c;
}

// Reads each file whole into a string and adds up the sizes. Returning the total gives the timed
// pass a result that main keeps and prints.
size_t readAll(const std::vector<std::string>& files) {
  size_t total = 0;
  std::string buf;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    buf = ss.str();
    total += buf.size();
  }
  return total;
}

// Finds the files by a recursive walk instead of the known list, so (a') adds traversal to the
// read. An iteration error ends the walk, and only the files found so far are read.
size_t walkAndReadAll(const fs::path& root) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "SKILL.md") files.push_back(it->path().string());
  }
  return readAll(files);
}

// Keeps the fastest round rather than the mean, so one slow round from the page cache or
// scheduling does not move the figure. With rounds of 0 or less it returns 1e18.
template <typename F>
double bestOf(int rounds, F f) {
  double best = 1e18;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    f();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // mkdtemp needs a mutable buffer; tmpl.data() provides one, and the XXXXXX is replaced in it.
  std::string tmpl = (fs::temp_directory_path() / "tolvane-scan-bench-XXXXXX").string();
  fs::path root = mkdtemp(tmpl.data());

  auto g0 = Clock::now();
  Catalog cat = generate(root, count);
  double genMs = std::chrono::duration<double, std::milli>(Clock::now() - g0).count();
  std::printf("catalog: %d skills, %.1f MiB of SKILL.md, %zu metadata entries (generated in %.0f ms)\n", count,
              static_cast<double>(cat.bytes) / (1 << 20), cat.meta.size(), genMs);

  // One untimed pass so both measurements read from the page cache.
  size_t warm = readAll(cat.files);
  size_t skills = 0;
  int depEdges = 0;
  // Each round overwrites warm, so the printed byte count is that of the last pass.
  double readMs = bestOf(rounds, [&] { warm = readAll(cat.files); });
  double walkReadMs = bestOf(rounds, [&] { warm = walkAndReadAll(root); });
  // skills and depEdges come from the last round. A failed scan reports zero for both.
  double scanMs = bestOf(rounds, [&] {
    auto idx = ScanWithMeta(root.string(), &cat.meta, nullptr);
    skills = idx ? (*idx)->Skills.size() : 0;
    depEdges = idx ? (*idx)->stats.DepEdge : 0;
  });

  std::printf("best of %d rounds\n", rounds);
  std::printf("  (a) plain read of every SKILL.md (known paths):   %8.1f ms  (%zu bytes)\n", readMs, warm);
  std::printf("  (a') directory walk + plain read:                  %8.1f ms\n", walkReadMs);
  std::printf("  (b) ScanWithMeta with metadata map:                %8.1f ms  (%zu skills, %d dependency edges)\n",
              scanMs, skills, depEdges);
  std::printf("  ratio (b)/(a)  = %.2fx  (target <= 3x)\n", scanMs / readMs);
  std::printf("  ratio (b)/(a') = %.2fx\n", scanMs / walkReadMs);

  // Dependency resolution alone, one pass per body against the plain
  // definition, on a slice small enough for the plain one to finish.
  auto idx = ScanWithMeta(root.string(), &cat.meta, nullptr);
  if (idx) {
    std::vector<std::shared_ptr<Skill>> all, slice;
    // Each skill is copied into a new shared_ptr, so resolveDeps runs on the copies rather than on
    // the index's own skills.
    for (const auto& s : (*idx)->Skills) all.push_back(std::make_shared<Skill>(*s));
    for (size_t i = 0; i < all.size() && i < 500; i++) slice.push_back(all[i]);
    double acAll = bestOf(rounds, [&] { resolveDeps(all); });
    double acSlice = bestOf(rounds, [&] { resolveDeps(slice); });
    // This runs a single round only, since it pairs every name with every body: on 500 skills that
    // is 500 × 500 = 250,000 pairs.
    double naiveSlice = bestOf(1, [&] { resolveDepsNaive(slice); });
    std::printf("dependencies: one pass per body, all %zu skills: %.1f ms\n", all.size(), acAll);
    std::printf("dependencies on %zu skills: one pass per body %.1f ms, names x bodies %.1f ms\n", slice.size(),
                acSlice, naiveSlice);
  }

  // Cleanup errors go into ec and are ignored, so a leftover file cannot change the exit status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
