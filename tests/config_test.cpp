#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "config.h"
#include "logging.h"
#include "text.h"
#include "version.h"

namespace {

using Vars = std::vector<std::pair<const char*, const char*>>;

struct EnvGuard {
  explicit EnvGuard(Vars vars) {
    for (const char* n : kAll) unsetenv(n);
    for (auto& [n, v] : vars) setenv(n, v, 1);
  }
  ~EnvGuard() {
    for (const char* n : kAll) unsetenv(n);
  }
  static constexpr const char* kAll[] = {"TOLVANE_ADDR",         "TOLVANE_DB",          "TOLVANE_ADMIN_KEY",
                                         "TOLVANE_TRUST_PROXY",  "TOLVANE_AI_BASE",     "TOLVANE_AI_KEY",
                                         "TOLVANE_AI_MODELS",    "TOLVANE_GITLAB_BASE", "TOLVANE_GITLAB_PROJECT",
                                         "TOLVANE_GITLAB_TOKEN", "TOLVANE_GITLAB_REF",  "TOLVANE_WEBHOOK_SECRET"};
};

TEST(Config, Defaults) {
  EnvGuard g(Vars{});
  Config c = LoadConfig();
  EXPECT_EQ(c.Addr, ":8080");
  EXPECT_EQ(c.DB, "/data/tolvane.db");
  EXPECT_EQ(c.GitLab.Project, "RDQ-Demo/skills");
  EXPECT_TRUE(c.TrustProxy);
  EXPECT_TRUE(c.AdminKey.empty());
  EXPECT_TRUE(c.GitLab.Token.empty());
  EXPECT_FALSE(c.AI.Models.empty());
}

TEST(Config, TrustProxyValues) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{" FALSE ", false}, {"0", false}, {"no", false}, {"Off", false}, {"2", true},
               {"yes", true},      {"n", true},  {"   ", true}, {"true", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvGuard g(Vars{{"TOLVANE_TRUST_PROXY", c.value}});
    EXPECT_EQ(LoadConfig().TrustProxy, c.want);
  }
}

TEST(Config, ModelList) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {{" a , ,b,", {"a", "b"}}, {",", {}}, {"x", {"x"}}, {"m1,m2,m3", {"m1", "m2", "m3"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvGuard g(Vars{{"TOLVANE_AI_MODELS", c.value}, {"TOLVANE_AI_BASE", "http://127.0.0.1:1/v1"}});
    Config cfg = LoadConfig();
    EXPECT_EQ(cfg.AI.Models, c.want);
    EXPECT_EQ(cfg.AI.Enabled(), !c.want.empty());
  }
}

TEST(Config, BlankValuesCountAsUnset) {
  EnvGuard g(Vars{{"TOLVANE_ADDR", "   "}, {"TOLVANE_DB", " /tmp/x.db "}});
  Config c = LoadConfig();
  EXPECT_EQ(c.Addr, ":8080");
  EXPECT_EQ(c.DB, "/tmp/x.db");
}

TEST(Config, Masking) {
  struct Case {
    std::string secret, want;
  } cases[] = {
      {"", "（未设置）"}, {"abcdef", "******"}, {"a", "******"}, {"abcdefg", "abc…fg"}, {"glpat-1234567890", "glp…90"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(maskSecret(c.secret), c.want);
  }
}

TEST(Config, StringMasksSecretsAndWarnsInOrder) {
  Config c;
  c.Addr = ":9";
  c.DB = "/d/t.db";
  c.GitLab = {"https://g/gitlab", "a/b", "tok123456", ""};
  c.AI.BaseURL = "https://ai/v1";
  EXPECT_EQ(c.String(),
            "监听 :9\n数据库 /d/t.db\nGitLab https://g/gitlab a/b 令牌 tok…56\n模型 https://ai/v1 密钥 （未设置）");
  EXPECT_EQ(c.warn(),
            (std::vector<std::string>{"模型密钥是空的：内网网关若要求鉴权，AI 检索与解释会失败并退回本地关键词匹配",
                                      "没有 TOLVANE_ADMIN_KEY：/admin 关闭"}));
  c.GitLab.Token = "";
  c.AI.APIKey = "k";
  c.AdminKey = "x";
  EXPECT_EQ(c.warn(), std::vector<std::string>{"GitLab 令牌是空的：拉不到技能仓库，界面会是空的"});
}

TEST(Config, UsageTextLayout) {
  std::string u = usageText();
  auto lines = split(u, "\n");
  ASSERT_GE(lines.size(), 17u);
  EXPECT_EQ(lines[0], "栖木 tolvane 0.3.0");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "  tolvane serve [--addr :8080] [--db /data/tolvane.db]");
  EXPECT_EQ(lines[3], "  tolvane probe                       逐条测试 GitLab 接口通不通");
  EXPECT_EQ(lines[4], "  tolvane version");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "  TOLVANE_ADDR               监听地址，默认 :8080");
  EXPECT_EQ(lines[15], "  TOLVANE_TRUST_PROXY        默认 1；直接暴露端口时设 0");
  EXPECT_EQ(lines[16], "");
  EXPECT_TRUE(hasSuffix(u, "设 0\n\n"));
  EXPECT_EQ(versionLine(), std::string("栖木 tolvane 0.3.0 (") + kBuildStamp + ")\n");
}

const std::vector<FlagSpec> kServeFlags = {
    {"addr", FlagSpec::kText, "", "a"},
    {"db", FlagSpec::kText, "", "d"},
    {"sync", FlagSpec::kDuration, "10m", "s"},
};

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, db;
    int64_t syncSeconds;
  } cases[] = {
      {{}, "", "", 600},
      {{"-addr", ":1"}, ":1", "", 600},
      {{"--addr=:2", "--db", "x.db"}, ":2", "x.db", 600},
      {{"-sync=90s"}, "", "", 90},
      {{"--sync", "1h30m"}, "", "", 5400},
      {{"--addr="}, "", "", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    FlagParse f = parseFlags("serve", kServeFlags, c.args);
    ASSERT_EQ(f.outcome, FlagParse::kOK) << f.error;
    EXPECT_EQ(f.text["addr"], c.addr);
    EXPECT_EQ(f.text["db"], c.db);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(f.durations["sync"]).count(), c.syncSeconds);
  }
}

TEST(Flags, HelpAndErrors) {
  EXPECT_EQ(parseFlags("serve", kServeFlags, {"-h"}).outcome, FlagParse::kHelp);
  EXPECT_EQ(parseFlags("serve", kServeFlags, {"--help"}).outcome, FlagParse::kHelp);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-sync", "soon"}, "invalid value \"soon\" for flag -sync: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FlagParse f = parseFlags("serve", kServeFlags, c.args);
    EXPECT_EQ(f.outcome, FlagParse::kError);
    EXPECT_EQ(f.error, c.error);
    EXPECT_TRUE(hasPrefix(f.usage, "Usage of serve:\n  -addr string\n"));
  }
}

TEST(Text, DurationTexts) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {{0ns, "0s"},  {850ms, "850ms"},   {1250ms, "1.25s"},  {62500ms, "1m2.5s"},
               {12s, "12s"}, {7431ms, "7.431s"}, {90min, "1h30m0s"}, {1500us, "1.5ms"}};
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
  EXPECT_EQ(durationText(roundDuration(1254ms, 10ms)), "1.25s");
  EXPECT_EQ(durationText(roundDuration(1255ms, 10ms)), "1.26s");
}

TEST(Config, URLPasswordsAreNeitherLoggedNorShown) {
  struct Case {
    std::string url, password, redacted;
  } cases[] = {
      {"https://bot:s3cret%40pw@gitlab.example/sub", "s3cret%40pw", "https://bot:******@gitlab.example/sub"},
      {"https://bot:a:b@gitlab.example:8443", "a:b", "https://bot:******@gitlab.example:8443"},
      {"https://bot@gitlab.example:8443/", "", "https://bot@gitlab.example:8443/"},
      {"https://gitlab.example/a@b", "", "https://gitlab.example/a@b"},
      {"https://gitlab.example", "", "https://gitlab.example"},
      {"gitlab.example", "", "gitlab.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlPassword(c.url), c.password);
    EXPECT_EQ(redactURL(c.url), c.redacted);
  }
  Config c;
  c.Addr = ":9";
  c.DB = "/d/t.db";
  c.GitLab = {"https://bot:s3cret%40pw@g/gitlab", "a/b", "glpat-token-0123", ""};
  c.AI = {"https://u:aipass@ai/v1", "sk-key-0123456789", {}};
  c.AdminKey = "admin-key-0123";
  c.WebhookSecret = "hook-secret-0123";
  EXPECT_EQ(c.String(),
            "监听 :9\n数据库 /d/t.db\nGitLab https://bot:******@g/gitlab a/b 令牌 glp…23\n"
            "模型 https://u:******@ai/v1 密钥 sk-…89");
  auto secrets = c.secrets();
  for (const char* want : {"sk-key-0123456789", "glpat-token-0123", "admin-key-0123", "hook-secret-0123", "s3cret%40pw",
                           "s3cret@pw", "aipass"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), want), secrets.end()) << want;
}

std::vector<std::string> gLogged;
void keepEntry(const std::string& e) { gLogged.push_back(e); }

TEST(Logging, SecretsAreMaskedInEveryLine) {
  setSecrets({"sk-key-0123456789", "glpat-token-0123", "", "short"});
  EXPECT_EQ(maskSecrets("Incorrect API key provided: Bearer sk-key-0123456789. glpat-token-0123glpat-token-0123"),
            "Incorrect API key provided: Bearer ******. ************");
  // Texts shorter than 8 bytes are words, not secrets.
  EXPECT_EQ(maskSecrets("a short text"), "a short text");
  setLogSinkForTest(keepEntry);
  logLine("同步失败：GitLab 返回 502：token glpat-token-0123 rejected");
  setLogSinkForTest(nullptr);
  setSecrets({});
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_TRUE(hasSuffix(gLogged[0], " 同步失败：GitLab 返回 502：token ****** rejected\n")) << gLogged[0];
  EXPECT_EQ(maskSecrets("sk-key-0123456789"), "sk-key-0123456789");
}

TEST(Text, UnicodeHelpers) {
  EXPECT_EQ(trimSpace("\u3000 张三\u00a0\n"), "张三");
  EXPECT_EQ(toLower("ÄBC Ω"), "äbc ω");
  EXPECT_EQ(runeCount("文档a"), 3u);
  EXPECT_EQ(cutRunes("文档助手", 2), "文档");
  EXPECT_EQ(goQuote("PDF\"x\\\n文档"), "\"PDF\\\"x\\\\\\n文档\"");
  EXPECT_EQ(pathEscape("RDQ-Demo/skills"), "RDQ-Demo%2Fskills");
  EXPECT_EQ(formEscape("技能心愿"), "%E6%8A%80%E8%83%BD%E5%BF%83%E6%84%BF");
  EXPECT_EQ(formEscape("a b/c"), "a+b%2Fc");
  EXPECT_EQ(pathUnescape("pdf%2Dreport"), "pdf-report");
  EXPECT_FALSE(pathUnescape("100%"));
  EXPECT_FALSE(pathUnescape("%zz"));
  EXPECT_EQ(oneLine("阿明\n/close\r\n\r\n/lock\u2028x\v\fy\xC2\x85z \t"), "阿明 /close /lock x y z \t");
  EXPECT_EQ(oneLine("bad\xff\nbytes"), "bad\xff bytes");
}

// Counting and cutting skip ASCII runs in bulk; on any mix of ASCII,
// multi-byte and invalid bytes they must agree with decoding one code
// point at a time.
TEST(Text, CountsAgreeWithDecoding) {
  const char* const pieces[] = {"abcdefgh", "a",        "\xc3\xa9", "\xe6\x96\x87", "\xf0\x9f\x98\x80",
                                "\xff",     "\xe6\x96", "\x80",     "\xed\xa0\x80", "\n"};
  std::mt19937 rng(3);
  for (int round = 0; round < 500; round++) {
    std::string s;
    for (size_t i = rng() % 30; i > 0; i--) s += pieces[rng() % 10];
    SCOPED_TRACE(goQuote(s));
    const std::vector<char32_t> runes = toRunes(s);
    EXPECT_EQ(runeCount(s), runes.size());
    EXPECT_EQ(validUTF8(s), std::find(runes.begin(), runes.end(), 0xFFFD) == runes.end());
    // The byte offset of code point n, found by decoding one at a time.
    size_t at = 0;
    for (size_t n = 0; n <= runes.size() + 1; n++) {
      EXPECT_EQ(runeOffset(s, n), at) << n;
      if (at < s.size()) at += std::max<size_t>(1, runeOffset(std::string_view(s).substr(at, 4), 1));
    }
  }
}

}  // namespace
