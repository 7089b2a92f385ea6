// Search latency over a large catalog, on loopback:
//
//   api_bench [SKILLS [BODY_BYTES [REQUESTS]]]      (default: 5000 4096 200)
//
// Writes SKILLS SKILL.md files with bodies of about BODY_BYTES into a cache
// directory, scans and publishes them the way a sync does, serves the real
// routes on 127.0.0.1 and sends REQUESTS sequential "/api/search" requests per
// query on one keep-alive connection; prints the median and 90th percentile.
// (A real sync cannot mirror this many skills: GitLab's tree listing stops at
// 5,000 entries. The throughput comparison with nginx is bench/api_bench.sh.)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "jsonio.h"
#include "server.h"
#include "store.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

const char* const kWords[] = {"pdf",    "report", "table",  "chart",  "export", "parse",    "review",
                              "deploy", "build",  "test",   "lint",   "format", "database", "query",
                              "cache",  "queue",  "worker", "config", "secret", "token",    "release",
                              "branch", "merge",  "日志",   "报表",   "部署",   "测试",     "数据",
                              "接口",   "文档",   "图表",   "评审",   "发布",   "监控",     "告警"};

std::string words(std::mt19937& rng, size_t bytes, size_t perLine) {
  std::string out;
  size_t n = 0;
  while (out.size() < bytes) {
    out += kWords[rng() % std::size(kWords)];
    out += ++n % perLine == 0 ? "\n" : " ";
  }
  return out;
}

void writeCatalog(const fs::path& cache, int skills, size_t bodyBytes) {
  std::mt19937 rng(42);
  for (int i = 0; i < skills; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "skill-%05d", i);
    fs::path dir = cache / ("team" + std::to_string(i % 8)) / ("cat" + std::to_string(i % 5)) / name;
    fs::create_directories(dir);
    std::string desc = words(rng, 120, 1000);
    desc.pop_back();
    std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: \"" << desc << "\"\n---\n# " << name
                                    << "\n\n"
                                    << words(rng, bodyBytes, 12);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int skills = argc > 1 ? std::atoi(argv[1]) : 5000;
  size_t bodyBytes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 4096;
  int requests = argc > 3 ? std::atoi(argv[3]) : 200;

  fs::path home = fs::temp_directory_path() / ("tolvane-apibench-" + std::to_string(getpid()));
  fs::create_directories(home);
  writeCatalog(home / "cache", skills, bodyBytes);
  auto store = OpenStore((home / "t.db").string());
  if (!store) {
    std::fprintf(stderr, "api_bench: %s\n", store.error().msg.c_str());
    return 1;
  }
  Server s(Config{}, store->get(), nullptr, (home / "cache").string());
  auto t0 = std::chrono::steady_clock::now();
  if (Outcome o = s.reload(); !o) {
    std::fprintf(stderr, "api_bench: %s\n", o.msg().c_str());
    return 1;
  }
  s.setState("ready", "");
  std::printf("%d skills, bodies of %zu bytes, scanned and published in %.2f s\n", s.index()->stats.Total, bodyBytes,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  HttpServer http(routes(s));
  if (!http.listen("127.0.0.1", 0)) return 1;
  http.start();
  int port = http.port();

  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  struct Query {
    const char* label;
    std::string q;
  };
  // A miss reads every name, description and body; a common word stops early
  // on most skills but builds thousands of hits and excerpts.
  const Query queries[] = {{"miss (full scan)", "nothing-like-this"},
                           {"two Chinese words", "告警 发布"},
                           {"description word", "deploy"},
                           {"name prefix", "skill-04"}};
  for (const auto& q : queries) {
    std::string target = "/api/search?q=" + replaceAll(formEscape(q.q), "+", "%20");
    std::vector<double> ms;
    size_t hits = 0;
    for (int i = 0; i < requests; i++) {
      auto start = std::chrono::steady_clock::now();
      auto r = c.Get(target);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!r || r->status != 200) {
        std::fprintf(stderr, "api_bench: search failed\n");
        return 1;
      }
      if (i == 0) {
        Result<Json> j = parseOne(r->body);
        hits = j ? j->size() : 0;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-20s hits %5zu   median %6.2f ms   p90 %6.2f ms   (target: median < 10 ms)\n", q.label, hits,
                ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  }
  http.stop();
  fs::remove_all(home);
  return 0;
}
