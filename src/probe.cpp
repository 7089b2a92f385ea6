/*
 * Implements the probe command. It reads the flags and overlays any non-empty base, project and
 * token onto the loaded GitLab settings. It then runs the client's probe steps under a two-minute
 * deadline and prints one aligned line per step. With the write flag it also creates a real wish
 * issue and prints its number and link. Fatal step failures and a failed write make the exit
 * status 1.
 */
#include "probe.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "abuse.h"
#include "config.h"
#include "context.h"
#include "gitlab.h"
#include "text.h"
#include "wish.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kProbeDeadline = 120s;
constexpr size_t kLabelWidth = 42;

const std::vector<FlagSpec>& probeFlags() {
  static const std::vector<FlagSpec> specs = {
      {"write", FlagSpec::kBool, "false", "额外测试提交心愿（会真建一条 issue，测完请删）"},
      {"base", FlagSpec::kText, "", "GitLab 地址，留空用内置的"},
      {"project", FlagSpec::kText, "", "项目路径，留空用内置的"},
      {"token", FlagSpec::kText, "", "访问令牌（PRIVATE-TOKEN），留空用内置的"},
  };
  return specs;
}

std::string maskToken(const std::string& t) {
  // Tokens over eight bytes keep their first and last four bytes; anything shorter is hidden
  // completely.
  if (t.size() > 8) return t.substr(0, 4) + "…" + t.substr(t.size() - 4);
  return "****";
}

// Widths count code points, the way the report's columns line up on a terminal.
std::string padRight(const std::string& s, size_t width) {
  size_t n = runeCount(s);
  // Text already at or past the width comes back unchanged rather than cut, so a 45-character step
  // name widens its own row.
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string padLeft(const std::string& s, size_t width) {
  size_t n = runeCount(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string msText(std::chrono::steady_clock::duration d) {
  return durationText(roundDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d), 1ms));
}

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int cmdProbe(const std::vector<std::string>& args) {
  FlagParse f = parseFlags("probe", probeFlags(), args);
  if (auto code = flagsExit(f)) return *code;
  Config cfg = LoadConfig();
  GLConfig g = cfg.GitLab;
  if (!f.text["base"].empty()) g.BaseURL = f.text["base"];
  if (!f.text["project"].empty()) g.Project = f.text["project"];
  if (!f.text["token"].empty()) g.Token = f.text["token"];

  GitLab gl(g, HttpSettings{});
  // All three settings must be non-empty after the overrides, or the command exits with 1 before
  // making any request.
  if (g.BaseURL.empty() || g.Project.empty() || g.Token.empty()) {
    std::cerr << "GitLab 地址、项目、令牌三样缺一不可\n";
    return 1;
  }

  out("GitLab  " + redactURL(g.BaseURL) + "\n项目    " + g.Project + "\n令牌    " + maskToken(g.Token) + "\n\n");

  Context ctx = Context::Background().withTimeout(kProbeDeadline);
  int failed = 0;
  for (const auto& step : gl.Probe(ctx)) {
    out(std::string(step.OK ? "OK  " : "FAIL") + "  " + padRight(step.Name, kLabelWidth) + " " +
        padLeft(step.Elapsed, 8) + "  " + step.Detail + "\n");
    // Only a failed step marked Fatal counts; other failures print FAIL but leave the exit status
    // at 0.
    if (!step.OK && step.Fatal) failed++;
  }

  if (f.flags["write"]) {
    out("\n");
    auto start = std::chrono::steady_clock::now();
    auto w = gl.CreateWish(ctx, "[心愿] Tolvane 探针测试，可删",
                           "这条是 `tolvane probe --write` 建的，确认接口通之后删掉即可。", "",
                           Source{"Tolvane 探针", "", ""});
    // Rounded to the millisecond and right-aligned in eight columns so the write line lines up
    // with the probe rows.
    std::string took = padLeft(msText(std::chrono::steady_clock::now() - start), 8);
    if (!w) {
      out("FAIL  提交心愿 /issues (POST)             " + took + "  " + w.error().msg + "\n");
      failed++;
    } else {
      out("OK    提交心愿 /issues (POST)             " + took + "  已建 #" + std::to_string(w->IID) + "，记得删：" +
          w->URL + "\n");
    }
  }

  out("\n");
  if (failed == 0) {
    out("结论：关键接口都通，服务起来就能拉到最新内容。\n");
  } else {
    out("结论：关键接口不通，API 通道用不了，只能靠本机 git 或内置快照。\n");
  }
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}
