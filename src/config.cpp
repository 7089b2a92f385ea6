#include "config.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "text.h"
#include "version.h"

#ifndef TOLVANE_BUILD_STAMP
#define TOLVANE_BUILD_STAMP "00000000-0000"
#endif

namespace {
// Deployment defaults. Both endpoints must be configured: with an empty base
// URL the matching features are off, so no request ever leaves for a guessed host.
const char* const kDefaultGitLabBase = "";
const char* const kDefaultAIBase = "";
const char* const kDefaultModels = "deepseek-v4-flash,qwen3.5";
}  // namespace

bool AIConfig::Enabled() const { return !BaseURL.empty() && !Models.empty(); }

std::string env(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  std::string t = v ? trimSpace(v) : "";
  return t.empty() ? def : t;
}

bool envBool(const char* name, bool def) {
  std::string v = toLower(env(name, ""));
  if (v.empty()) return def;
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::vector<std::string> splitModels(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& piece : split(text, ",")) {
    std::string t = trimSpace(piece);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

Config LoadConfig() {
  Config c;
  c.Addr = env("TOLVANE_ADDR", ":8080");
  c.DB = env("TOLVANE_DB", "/data/tolvane.db");
  c.AdminKey = env("TOLVANE_ADMIN_KEY", "");
  c.TrustProxy = envBool("TOLVANE_TRUST_PROXY", true);
  c.Metrics = envBool("TOLVANE_METRICS", false);
  c.WebhookSecret = env("TOLVANE_WEBHOOK_SECRET", "");
  c.AI.BaseURL = env("TOLVANE_AI_BASE", kDefaultAIBase);
  c.AI.APIKey = env("TOLVANE_AI_KEY", "");
  c.AI.Models = splitModels(env("TOLVANE_AI_MODELS", kDefaultModels));
  c.GitLab.BaseURL = env("TOLVANE_GITLAB_BASE", kDefaultGitLabBase);
  c.GitLab.Project = env("TOLVANE_GITLAB_PROJECT", "RDQ-Demo/skills");
  c.GitLab.Token = env("TOLVANE_GITLAB_TOKEN", "");
  c.GitLab.Ref = env("TOLVANE_GITLAB_REF", "");
  return c;
}

std::string maskSecret(const std::string& s) {
  if (s.empty()) return "（未设置）";
  if (s.size() <= 6) return "******";
  return s.substr(0, 3) + "…" + s.substr(s.size() - 2);
}

namespace {

// Where the password of a URL's user information lies: [begin, end), or
// begin == end when there is none.
std::pair<size_t, size_t> passwordSpan(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {0, 0};
  size_t start = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", start);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  size_t at = url.rfind('@', authorityEnd - 1);
  if (at == std::string::npos || at < start) return {0, 0};
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return {0, 0};
  return {colon + 1, at};
}

}  // namespace

std::string urlPassword(const std::string& url) {
  auto [b, e] = passwordSpan(url);
  return url.substr(b, e - b);
}

std::string redactURL(const std::string& url) {
  auto [b, e] = passwordSpan(url);
  if (b == e) return url;
  return url.substr(0, b) + "******" + url.substr(e);
}

std::string Config::String() const {
  return "监听 " + Addr + "\n数据库 " + DB + "\nGitLab " + redactURL(GitLab.BaseURL) + " " + GitLab.Project + " 令牌 " +
         maskSecret(GitLab.Token) + "\n模型 " + redactURL(AI.BaseURL) + " 密钥 " + maskSecret(AI.APIKey);
}

std::vector<std::string> Config::secrets() const {
  std::vector<std::string> out = {AI.APIKey, GitLab.Token, AdminKey, WebhookSecret};
  for (const auto* url : {&GitLab.BaseURL, &AI.BaseURL}) {
    std::string pass = urlPassword(*url);
    out.push_back(pass);
    if (auto decoded = pathUnescape(pass)) out.push_back(*decoded);
  }
  return out;
}

std::vector<std::string> Config::warn() const {
  std::vector<std::string> out;
  if (GitLab.Token.empty()) out.push_back("GitLab 令牌是空的：拉不到技能仓库，界面会是空的");
  if (AI.APIKey.empty()) out.push_back("模型密钥是空的：内网网关若要求鉴权，AI 检索与解释会失败并退回本地关键词匹配");
  if (AdminKey.empty()) out.push_back("没有 TOLVANE_ADMIN_KEY：/admin 关闭");
  return out;
}

std::string usageText() {
  auto pad = [](std::string s, size_t width) {
    while (s.size() < width) s += ' ';
    return s;
  };
  std::string out = std::string("栖木 tolvane ") + kVersion + "\n\n";
  out += "  tolvane serve [--addr :8080] [--db /data/tolvane.db]\n";
  out += pad("  tolvane probe", 38) + "逐条测试 GitLab 接口通不通\n";
  out += "  tolvane version\n\n";
  const std::pair<const char*, const char*> vars[] = {
      {"TOLVANE_ADDR", "监听地址，默认 :8080"},
      {"TOLVANE_DB", "数据库文件，默认 /data/tolvane.db"},
      {"TOLVANE_GITLAB_BASE", "GitLab 根地址"},
      {"TOLVANE_GITLAB_PROJECT", "项目路径，默认 RDQ-Demo/skills"},
      {"TOLVANE_GITLAB_TOKEN", "项目访问令牌"},
      {"TOLVANE_AI_BASE", "OpenAI 兼容接口地址"},
      {"TOLVANE_AI_KEY", "模型密钥"},
      {"TOLVANE_AI_MODELS", "逗号分隔，按优先级降级"},
      {"TOLVANE_ADMIN_KEY", "/admin 的口令，不设则关闭"},
      {"TOLVANE_TRUST_PROXY", "默认 1；直接暴露端口时设 0"},
  };
  for (const auto& [name, desc] : vars) out += "  " + pad(name, 27) + desc + "\n";
  out += "\n";
  return out;
}

namespace {

std::string flagUsage(const std::string& setName, const std::vector<FlagSpec>& specs) {
  // Go's flag.PrintDefaults layout: flags in name order, kind after the name,
  // the help on the next line, non-zero defaults in brackets.
  std::vector<const FlagSpec*> sorted;
  for (const auto& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
  std::string out = "Usage of " + setName + ":\n";
  for (const FlagSpec* s : sorted) {
    out += "  -" + s->name;
    if (s->kind == FlagSpec::kText) out += " string";
    if (s->kind == FlagSpec::kDuration) out += " duration";
    out += "\n    \t" + s->usage;
    if (s->kind == FlagSpec::kText && !s->def.empty()) out += " (default \"" + s->def + "\")";
    if (s->kind == FlagSpec::kDuration) {
      std::chrono::nanoseconds d = parseDuration(s->def).value_or(std::chrono::nanoseconds{});
      if (d.count() != 0) out += " (default " + durationText(d) + ")";
    }
    if (s->kind == FlagSpec::kBool && s->def == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

std::optional<bool> parseBoolText(const std::string& v) {
  static const char* const trues[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : trues)
    if (v == t) return true;
  for (auto f : falses)
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

FlagParse parseFlags(const std::string& setName, const std::vector<FlagSpec>& specs,
                     const std::vector<std::string>& args) {
  FlagParse r;
  r.usage = flagUsage(setName, specs);
  for (const auto& s : specs) {
    if (s.kind == FlagSpec::kText) r.text[s.name] = s.def;
    if (s.kind == FlagSpec::kBool) r.flags[s.name] = s.def == "true";
    if (s.kind == FlagSpec::kDuration) {
      r.durations[s.name] = parseDuration(s.def).value_or(std::chrono::nanoseconds{});
    }
  }
  auto fail = [&](std::string msg) {
    r.outcome = FlagParse::kError;
    r.error = std::move(msg);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      i++;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagSpec* found = nullptr;
    for (const auto& s : specs)
      if (s.name == name) found = &s;
    if (!found) {
      if (name == "help" || name == "h") {
        r.outcome = FlagParse::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (found->kind == FlagSpec::kBool) {
      std::optional<bool> b = hasValue ? parseBoolText(value) : true;
      if (!b) return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      r.flags[name] = *b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (found->kind == FlagSpec::kText) {
      r.text[name] = value;
    } else {
      std::optional<std::chrono::nanoseconds> d = parseDuration(value);
      if (!d) return fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
      r.durations[name] = *d;
    }
  }
  for (; i < args.size(); i++) r.rest.push_back(args[i]);
  return r;
}

std::optional<int> flagsExit(const FlagParse& f) {
  if (f.outcome == FlagParse::kHelp) {
    std::cerr << f.usage;
    return 0;
  }
  if (f.outcome == FlagParse::kError) {
    std::cerr << f.error << "\n" << f.usage;
    return 2;
  }
  return std::nullopt;
}
