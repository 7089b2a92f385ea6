// The operator figures: the exposition format's rules, what is counted, who
// may read them, and that the standard Prometheus parser reads the whole page.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "metrics.h"
#include "testservice.h"
#include "text.h"

namespace {

// The value of one sample line ("name{labels} value"), or -1 when absent.
double sampleValue(const std::string& page, const std::string& series) {
  // Matching the series followed by one space keeps a series from matching a longer one that
  // starts with the same text.
  for (const auto& line : split(page, "\n"))
    if (hasPrefix(line, series + " ")) return std::stod(line.substr(series.size() + 1));
  return -1;
}

// Label values escape the quote, backslash and newline. HELP text escapes only backslash and
// newline and keeps the quote as it is.
TEST(Metrics, Escaping) {
  struct Case {
    std::string in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"中文", "中文", "中文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLabelValue(c.in), c.label);
    EXPECT_EQ(escapeHelp(c.in), c.help);
  }
}

TEST(Metrics, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Metrics m;
  m.setModels({"m1"});
  for (double secs : {0.0005, 0.003, 0.003, 0.2, 7.0, 500.0})
    m.ai("m1", AIOutcome::kAnswer, std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9)));
  std::string page = m.render({});
  const std::string h = "tolvane_ai_call_duration_seconds";
  EXPECT_EQ(sampleValue(page, h + "_bucket{model=\"m1\",le=\"0.001\"}"), 1);
  EXPECT_EQ(sampleValue(page, h + "_bucket{model=\"m1\",le=\"0.005\"}"), 3);
  EXPECT_EQ(sampleValue(page, h + "_bucket{model=\"m1\",le=\"0.25\"}"), 4);
  EXPECT_EQ(sampleValue(page, h + "_bucket{model=\"m1\",le=\"10\"}"), 5);
  EXPECT_EQ(sampleValue(page, h + "_bucket{model=\"m1\",le=\"120\"}"), 5);
  EXPECT_EQ(sampleValue(page, h + "_bucket{model=\"m1\",le=\"+Inf\"}"), 6);
  EXPECT_EQ(sampleValue(page, h + "_count{model=\"m1\"}"), 6);
  EXPECT_NEAR(sampleValue(page, h + "_sum{model=\"m1\"}"), 507.2065, 1e-6);
  EXPECT_EQ(sampleValue(page, "tolvane_ai_calls_total{model=\"m1\",outcome=\"answer\"}"), 6);
  // A model that is not configured never becomes a label of its own.
  m.ai("whatever-a-gateway-says", AIOutcome::kTimeout, std::chrono::seconds(1));
  page = m.render({});
  EXPECT_EQ(sampleValue(page, "tolvane_ai_calls_total{model=\"(other)\",outcome=\"timeout\"}"), 1);
  EXPECT_FALSE(contains(page, "whatever-a-gateway-says"));
}

// Both "/users?username=" and "/user" count as kUsers, and any URL outside the listed API paths is
// kOther.
TEST(Metrics, GitLabKindsAndSyncFailureClasses) {
  struct Kind {
    const char* url;
    GitLabKind kind;
  } kinds[] = {
      {"http://g/api/v4/projects/a%2Fb", GitLabKind::kProject},
      {"http://g/api/v4/projects/a%2Fb/repository/tree?recursive=true&page=2", GitLabKind::kTree},
      {"http://g/api/v4/projects/a%2Fb/repository/files/x%2Fissues%2FSKILL.md/raw?ref=main", GitLabKind::kRaw},
      {"http://g/api/v4/projects/1/repository/commits?path=issues", GitLabKind::kCommits},
      {"http://g/api/v4/projects/1/repository/archive.zip?path=a", GitLabKind::kArchive},
      {"http://g/api/v4/projects/1/issues?labels=x", GitLabKind::kIssues},
      {"http://g/api/v4/projects/1/issues/3/notes", GitLabKind::kNotes},
      {"http://g/api/v4/groups/a/members/all?page=1", GitLabKind::kMembers},
      {"http://g/api/v4/users?username=a", GitLabKind::kUsers},
      {"http://g/api/v4/user", GitLabKind::kUsers},
      {"http://g/other", GitLabKind::kOther},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(gitlabKindOf(k.url), k.kind);
  }
  // An error message maps to a fixed class name: an empty message is "ok", and text that matches
  // no known kind is "other".
  struct Class {
    const char* error;
    const char* cls;
  } classes[] = {
      {"", "ok"},
      {"没有配置 GitLab 令牌", "not_configured"},
      {"GitLab 拒绝了令牌（401）：令牌无效或已过期", "auth"},
      {"找不到项目或路径（404）：确认 a/b 是否正确", "not_found"},
      {"读取 a/SKILL.md 失败：GitLab 返回 500：boom", "gitlab_status"},
      {"仓库里没有找到任何 SKILL.md", "no_skills"},
      {"context deadline exceeded", "timeout"},
      {"something new", "other"},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(syncFailureClass(c.error), c.cls);
  }
}

// Without Metrics switched on, only a Bearer token equal to AdminKey opens the page; no token and
// a wrong token both get 403.
TEST(Metrics, EndpointIsClosedWithoutTheSettingOrTheKey) {
  Config cfg;
  cfg.AdminKey = "admin-key-123456";
  TestService svc(cfg);
  auto c = svc.client();
  EXPECT_EQ(c.Get("/metrics")->status, 403);
  EXPECT_EQ(c.Get("/metrics", {{"Authorization", "Bearer wrong-key-000000"}})->status, 403);
  auto ok = c.Get("/metrics", {{"Authorization", "Bearer admin-key-123456"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  Config open;
  // With Metrics switched on, the page needs no key.
  open.Metrics = true;
  TestService svc2(open);
  EXPECT_EQ(svc2.client().Get("/metrics")->status, 200);
}

TEST(Metrics, CountsByRoutePatternAndTheStandardParserReadsThePage) {
  Config cfg;
  cfg.Metrics = true;
  cfg.AI.Models = {"m-a", "m-b"};
  TestService svc(cfg);
  svc.addSkill("team/cat/alpha", "---\nname: alpha\ndescription: d\n---\nbody\n");
  svc.publish();
  auto c = svc.client();
  const std::string status2xx = "tolvane_http_requests_total{route=\"/api/status\",code=\"2xx\"}";
  const std::string static4xx = "tolvane_http_requests_total{route=\"/*\",code=\"4xx\"}";
  std::string before = c.Get("/metrics")->body;
  for (int i = 0; i < 5; i++) c.Get("/api/status");
  // Paths and queries chosen by a visitor never become labels.
  c.Get("/secret-path-9f3a?q=visitor-text-77");
  c.Get("/dl/visitor-skill-5c1d.zip");
  c.Get("/api/search?q=query-text-4e2b");
  std::string after = c.Get("/metrics")->body;
  // Taking differences cancels requests made before, including the first /metrics read.
  EXPECT_EQ(sampleValue(after, status2xx) - sampleValue(before, status2xx), 5);
  EXPECT_EQ(sampleValue(after, static4xx) - sampleValue(before, static4xx), 1);
  // The client's address must not appear on the page either.
  for (const char* visitorText : {"secret-path", "visitor-text", "visitor-skill", "query-text", "127.0.0.1"})
    EXPECT_FALSE(contains(after, visitorText)) << visitorText;
  EXPECT_TRUE(contains(after, "tolvane_build_info{version=\"0.3.0\",build=\""));
  EXPECT_EQ(sampleValue(after, "tolvane_index_skills"), 1);
  // A configured model has its series at 0 even before any call.
  EXPECT_TRUE(contains(after, "tolvane_ai_calls_total{model=\"m-b\",outcome=\"answer\"} 0"));
  EXPECT_GT(sampleValue(after, "tolvane_process_resident_memory_bytes"), 0);
  EXPECT_GT(sampleValue(after, "tolvane_process_open_fds"), 0);
  EXPECT_GT(sampleValue(after, "tolvane_process_threads"), 1);

  // Debian's python3-prometheus-client carries the reference parser.
  std::string file = svc.tmp.str() + "/page.txt";
  // The page is written to a file in the service's temporary directory for the Python parser to
  // read.
  std::ofstream(file) << after;
  // The script fails an assert unless the request-duration family is present and typed histogram,
  // and it prints the family count. 2>&1 puts any Python error into out for the failure message.
  std::string cmd =
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "fams = list(parse(open(sys.argv[1]).read()))\n"
      "names = {f.name for f in fams}\n"
      "assert \"tolvane_http_request_duration_seconds\" in names, names\n"
      "h = [f for f in fams if f.name == \"tolvane_http_request_duration_seconds\"][0]\n"
      "assert h.type == \"histogram\", h.type\n"
      "print(len(fams))' " +
      file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  std::string out;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A zero status from pclose means the script ran and every assert held.
  int st = pclose(p);
  EXPECT_EQ(st, 0) << out;
  EXPECT_GT(std::atoi(out.c_str()), 20) << out;
}

}  // namespace
