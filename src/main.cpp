// tolvane: command dispatch, the serve command's wiring, and the version line.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "config.h"
#include "download.h"
#include "gitlab.h"
#include "logging.h"
#include "metrics.h"
#include "probe.h"
#include "server.h"
#include "store.h"
#include "text.h"
#include "version.h"

namespace {

// Runs the service: reads flags, fills the configuration, opens the store, starts the first sync
// in the background and answers HTTP until the listener stops. It never returns normally, since
// every exit after the flags goes through logFatal.
int cmdServe(const std::vector<std::string>& args) {
  const std::vector<FlagSpec> specs = {
      {"addr", FlagSpec::kText, "", "监听地址，默认取 TOLVANE_ADDR"},
      {"db", FlagSpec::kText, "", "数据库文件，默认取 TOLVANE_DB"},
      {"sync", FlagSpec::kDuration, "10m", "多久回 GitLab 看一次有没有更新"},
  };
  FlagParse f = parseFlags("serve", specs, args);
  if (auto code = flagsExit(f)) return *code;
  auto interval = f.durations["sync"];
  // A zero or negative -sync is refused with status 2 and the usage text, before anything is
  // opened or started.
  if (interval.count() <= 0) {
    std::cerr << "-sync 必须是正的时长，例如 10m 或 90s（收到 " << durationText(interval) << "）\n" << f.usage;
    return 2;
  }

  // Worker threads come and go by the hundred under load; uncapped, each
  // would keep a malloc arena of its own, and what a burst freed would stay
  // with the process. A quiet thread hands freed memory back now and then.
  mallopt(M_ARENA_MAX, 4);
  // Detached and never stopped; every 30 seconds it asks malloc to hand free heap pages back to
  // the system.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      malloc_trim(0);
    }
  }).detach();

  // Flags override the loaded configuration. Secrets are registered before the first log line, so
  // the configuration echo below is already masked.
  Config cfg = LoadConfig();
  if (!f.text["addr"].empty()) cfg.Addr = f.text["addr"];
  if (!f.text["db"].empty()) cfg.DB = f.text["db"];
  setSecrets(cfg.secrets());

  auto store = OpenStore(cfg.DB);
  if (!store) logFatal("打不开数据库 " + cfg.DB + "：" + store.error().msg);

  HttpSettings glHttp;
  glHttp.observe = [](const std::string& url, long status, bool failed, std::chrono::nanoseconds took) {
    metrics().gitlab(gitlabKindOf(url), static_cast<int>(status), failed, took);
  };
  GitLab gl(cfg.GitLab, glHttp);
  std::string dbDir = std::filesystem::path(cfg.DB).parent_path().string();
  // The cache sits beside the database: "data/t.db" gives "data/cache", while a bare "t.db" has an
  // empty parent and gives "cache" in the working directory.
  std::string cacheDir = dbDir.empty() ? "cache" : (std::filesystem::path(dbDir) / "cache").string();

  Server s(cfg, store->get(), &gl, cacheDir);
  logLine("栖木 tolvane " + std::string(kVersion) + " (" + kBuildStamp + ")\n" + cfg.String());
  for (const auto& w : cfg.warn()) logLine("注意：" + w);
  if (int n = RemoveStaleTemps(tempDir(), kStaleTempAge); n > 0)
    logLine("清理了 " + std::to_string(n) + " 个上次中断的下载留下的临时文件");

  // The sync thread captures s by reference; that holds because this function never returns and
  // logFatal ends the process without unwinding.
  std::thread([&s, interval] { s.boot(interval); }).detach();

  std::vector<HttpRoute> table = routes(s);
  HttpServer http(table);
  instrument(s, http, table);
  logLine("开始监听 " + cfg.Addr);
  if (Outcome o = listenOn(http, cfg.Addr); !o) logFatal(o.msg());
  http.serve();
  logFatal("http: 服务停止了");
}

}  // namespace

// With no arguments the command is serve; an unknown command prints the usage to standard error
// and exits with 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cmd = args.empty() ? "serve" : args[0];
  std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (cmd == "serve" || cmd == "server") return cmdServe(rest);
  if (cmd == "probe") return cmdProbe(rest);
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::fputs(versionLine().c_str(), stdout);
    return 0;
  }
  std::fputs(usageText().c_str(), stderr);
  return 1;
}
