// What recording the operator figures costs a request, on loopback:
//
//   metrics_bench            (run by bench/metrics.sh, which drives wrk)
//
// Serves the real routes of one service object twice, from two fronts: one
// counting every answer in the metrics as the service does, one not. Prints
// "plain PORT" and "instrumented PORT", then serves until its standard input
// closes, so that wrk can load both in one run.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "config.h"
#include "http.h"
#include "server.h"
#include "store.h"

namespace fs = std::filesystem;

int main() {
  fs::path home = fs::temp_directory_path() / ("tolvane-metricsbench-" + std::to_string(getpid()));
  for (int i = 0; i < 78; i++) {
    fs::path dir = home / "cache" / ("team" + std::to_string(i % 6)) / "cat" / ("skill-" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: generated skill " << i
                                    << " for the benchmark\n---\n# skill\n\nbody\n";
  }
  auto store = OpenStore((home / "t.db").string());
  if (!store) return 1;
  Config cfg;
  cfg.Metrics = true;
  Server s(cfg, store->get(), nullptr, (home / "cache").string());
  if (!s.reload()) return 1;
  s.setState("ready", "");

  std::vector<HttpRoute> table = routes(s);
  HttpServer plain(table), counted(table);
  instrument(s, counted, table);
  if (!plain.listen("127.0.0.1", 0) || !counted.listen("127.0.0.1", 0)) return 1;
  // One event loop each, so that together they use what one service would.
  plain.start();
  counted.start();
  std::printf("plain %d\ninstrumented %d\n", plain.port(), counted.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  plain.stop();
  counted.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
