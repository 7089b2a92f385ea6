// The probe command against a GitLab double: report lines, conclusions, exit statuses.
#include "probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gitlab_double.h"
#include "text.h"

namespace {

// Expected label of each of the eight report steps, in printed order; the tests compare them with
// the parsed label column after trimming.
const char* const kLabels[] = {
    "项目可见 /projects/:id",
    "令牌身份 /user",
    "目录树 /repository/tree",
    "文件正文 /repository/files/:path/raw",
    "提交历史 /repository/commits?path=",
    "子目录打包 /repository/archive.zip?path=",
    "读心愿 /issues",
    "提心愿 /issues (POST)",
};
// Last line of a run whose critical steps all passed; the tests pair it with exit status 0.
const char* const kGood = "结论：关键接口都通，服务起来就能拉到最新内容。";
// Last line when a critical step or the requested write failed; the tests pair it with exit status
// 1.
const char* const kBad = "结论：关键接口不通，API 通道用不了，只能靠本机 git 或内置快照。";
// Detail every read step shows once the double rejects the token.
const char* const k401 = "GitLab 拒绝了令牌（401）：令牌无效或已过期";

// What one cmdProbe call leaves behind: its return value as exit status, both captured streams,
// and stdout split into lines so report rows can be reached by index.
struct ProbeRun {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines;
};

ProbeRun probe(const std::vector<std::string>& args) {
  ProbeRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = cmdProbe(args);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  // Rows used by index: 0 to 2 hold the base, project and masked-token header and 3 is blank. Rows
  // 4 to 11 are the steps. In a write run, 12 is blank, 13 is the write row, 14 is blank and 15 is
  // the conclusion.
  r.lines = split(r.out, "\n");
  return r;
}

// One parsed report line: "%s  %-42s %8s  %s".
struct Line {
  std::string mark, label, elapsed, detail;
};

// Splits one row by fixed columns: a four-byte mark ("OK  " or "FAIL"), two spaces, a 42-character
// label column, one space, an eight-wide elapsed field, two spaces, then the detail. Any separator
// out of place gives false.
bool parseLine(const std::string& line, Line& out) {
  if (line.size() < 6) return false;
  out.mark = line.substr(0, 4);
  if (line.substr(4, 2) != "  ") return false;
  std::string rest = line.substr(6);
  // The column is cut by runes rather than bytes, since each CJK character in the labels takes
  // several bytes.
  size_t labelEnd = runeOffset(rest, 42);
  std::string label = rest.substr(0, labelEnd);
  out.label = trimASCIISpace(label);
  rest = rest.substr(labelEnd);
  if (rest.size() < 11 || rest[0] != ' ' || rest.substr(9, 2) != "  ") return false;
  out.elapsed = rest.substr(1, 8);
  out.detail = rest.substr(11);
  // True only when the cut label column holds exactly 42 runes.
  return runeCount(label) == 42;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the environment settings so only the flags from args() reach cmdProbe;
    // MissingSettingsAndFlags depends on this to see the missing-settings error.
    for (const char* v :
         {"TOLVANE_GITLAB_BASE", "TOLVANE_GITLAB_PROJECT", "TOLVANE_GITLAB_TOKEN", "TOLVANE_GITLAB_REF"})
      unsetenv(v);
    // The SKILL.md text is 4 + 10 + 15 + 4 + 5 = 38 bytes, the figure AllGood expects in the file
    // step's detail.
    gl.SetFiles({{"README.md", "hello"},
                 {"team/cat/pdf/SKILL.md", "---\nname: pdf\ndescription: d\n---\nbody\n"},
                 {"team/cat/pdf/ref.md", "x"}});
    // The commit time has a half-hour offset. AllGood leaves the last digit of the day open, so
    // the machine's time zone cannot change the result.
    gl.SetCommits(
        {{.author = "ann", .createdAt = "2025-08-04T10:32:00.000+09:30", .paths = {"team/cat/pdf/SKILL.md"}}});
  }
  void start() { ASSERT_TRUE(gl.Start().ok()); }
  // The default token is the one the double accepts, so args() alone gives an authorised run; any
  // other token brings 401s.
  std::vector<std::string> args(const std::string& token = "glpat-secret-1234") {
    return {"--base", gl.URL(), "--project", "RDQ-Demo/skills", "--token", token};
  }
  // The eight step lines, parsed; fails the test when the layout is off.
  std::vector<Line> steps(const ProbeRun& r) {
    std::vector<Line> out;
    // Rows 4 to 11 are the steps. The size bound keeps a short report from being read past its
    // end, and the count check below then reports it.
    for (size_t i = 4; i < 4 + 8 && i < r.lines.size(); i++) {
      Line l;
      EXPECT_TRUE(parseLine(r.lines[i], l)) << r.lines[i];
      out.push_back(l);
    }
    EXPECT_EQ(out.size(), 8u) << r.out;
    return out;
  }

  GitLabDouble gl{DoubleOptions{.token = "glpat-secret-1234"}};
};

TEST_F(Probe, AllGood) {
  start();
  ProbeRun r = probe(args());
  EXPECT_EQ(r.status, 0) << r.out;
  // The token header shows only the token's first and last four characters, joined by an ellipsis.
  EXPECT_TRUE(hasPrefix(r.out, "GitLab  " + gl.URL() + "\n项目    RDQ-Demo/skills\n令牌    glpa…1234\n\n")) << r.out;
  auto s = steps(r);
  ASSERT_EQ(s.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    SCOPED_TRACE(kLabels[i]);
    EXPECT_EQ(s[i].mark, "OK  ");
    EXPECT_EQ(s[i].label, kLabels[i]);
    EXPECT_FALSE(trimSpace(s[i].elapsed).empty());
  }
  EXPECT_EQ(s[0].detail, "Skills · private · 默认分支 main");
  EXPECT_EQ(s[1].detail, "project_42_bot_d0c（项目令牌通常是 project_<id>_bot）");
  // Three files are served, but only one is named SKILL.md.
  EXPECT_TRUE(hasSuffix(s[2].detail, "其中 1 份 SKILL.md")) << s[2].detail;
  EXPECT_EQ(s[3].detail, "team/cat/pdf/SKILL.md → 38 字节");
  EXPECT_TRUE(hasPrefix(s[4].detail, "最后由 ann 改于 2025-08-0")) << s[4].detail;
  EXPECT_TRUE(hasPrefix(s[5].detail, "team/cat/pdf → ")) << s[5].detail;
  EXPECT_EQ(s[6].detail, "接口通，当前带「技能心愿」标签的心愿 0 条起");
  // Without --write the posting step is skipped yet still marked OK, and no issue-creating request
  // reaches the double.
  EXPECT_EQ(s[7].detail, "未自动测试 —— 会真建一条 issue。用 `tolvane probe --write` 测");
  EXPECT_TRUE(hasSuffix(r.out, std::string("\n\n") + kGood + "\n")) << r.out;
  EXPECT_EQ(gl.Count("issue_new"), 0);
}

TEST_F(Probe, WrongToken) {
  start();
  ProbeRun r = probe(args("glpat-wrong-0000"));
  // An invalid token fails every read step, so the run exits 1.
  EXPECT_EQ(r.status, 1);
  auto s = steps(r);
  ASSERT_EQ(s.size(), 8u);
  for (size_t i = 0; i < 7; i++) {
    SCOPED_TRACE(kLabels[i]);
    EXPECT_EQ(s[i].mark, "FAIL");
    EXPECT_EQ(s[i].detail, k401);
  }
  // The posting step is never attempted without --write, so it stays OK even with a bad token.
  EXPECT_EQ(s[7].mark, "OK  ");
  EXPECT_TRUE(hasSuffix(r.out, std::string(kBad) + "\n"));
}

TEST_F(Probe, OnlyNonFatalFailures) {
  // Faults match a piece of the request path; this one breaks the token-identity step.
  gl.AddFault({.pattern = "/api/v4/user", .status = 500, .body = "no"});
  gl.AddFault({.pattern = "archive.zip", .status = 502});
  gl.AddFault({.pattern = "/issues", .status = 403});
  start();
  ProbeRun r = probe(args());
  // Steps 1, 5 and 6 failing still gives status 0 and the good conclusion, so they do not decide
  // the verdict.
  EXPECT_EQ(r.status, 0) << r.out;
  auto s = steps(r);
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[1].mark, "FAIL");
  EXPECT_EQ(s[1].detail, "GitLab 返回 500：no");
  EXPECT_EQ(s[5].mark, "FAIL");
  // An empty fault body leaves the detail ending right after the status prefix.
  EXPECT_EQ(s[5].detail, "GitLab 返回 502：");
  EXPECT_EQ(s[6].mark, "FAIL");
  EXPECT_EQ(s[0].mark, "OK  ");
  EXPECT_TRUE(hasSuffix(r.out, std::string(kGood) + "\n"));
}

TEST_F(Probe, FatalStepFailure) {
  // Failing only the raw-file read (step 3) turns the verdict bad and the exit status to 1.
  gl.AddFault({.pattern = "/raw", .status = 500});
  start();
  ProbeRun r = probe(args());
  EXPECT_EQ(r.status, 1);
  auto s = steps(r);
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[3].mark, "FAIL");
  EXPECT_TRUE(hasSuffix(r.out, std::string(kBad) + "\n"));
}

TEST_F(Probe, NoSkillFileProbesReadme) {
  // With no SKILL.md in the tree, the file, history and archive steps fall back to README.md,
  // which holds 5 bytes.
  gl.SetFiles({{"README.md", "hello"}, {"docs/guide.md", "g"}});
  gl.SetCommits({{.author = "bob", .createdAt = "2025-08-04T10:32:00.000+09:30", .paths = {"README.md"}}});
  start();
  ProbeRun r = probe(args());
  auto s = steps(r);
  ASSERT_EQ(s.size(), 8u);
  EXPECT_TRUE(hasSuffix(s[2].detail, "其中 0 份 SKILL.md")) << s[2].detail;
  EXPECT_EQ(s[3].detail, "README.md → 5 字节");
  EXPECT_TRUE(hasPrefix(s[5].detail, "README.md → ")) << s[5].detail;
  bool askedReadme = false;
  // The double's request log shows the history step asked for README.md's commits.
  for (const auto& req : gl.Requests())
    if (contains(req, "commits") && contains(req, "path=README.md")) askedReadme = true;
  EXPECT_TRUE(askedReadme);
}

TEST_F(Probe, WriteFilesATestWish) {
  start();
  auto a = args();
  a.push_back("--write");
  ProbeRun r = probe(a);
  EXPECT_EQ(r.status, 0) << r.out;
  auto issues = gl.Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "[心愿] Tolvane 探针测试，可删");
  EXPECT_EQ(issues[0].labels, std::vector<std::string>{"技能心愿"});
  EXPECT_TRUE(contains(issues[0].description, "这条是 `tolvane probe --write` 建的，确认接口通之后删掉即可。"));
  EXPECT_TRUE(contains(issues[0].description, "\n提交人：Tolvane 探针\n"));
  EXPECT_TRUE(hasSuffix(issues[0].description, "\n来源：署名 Tolvane 探针"));

  // Empty line, the write line, empty line, conclusion.
  ASSERT_GE(r.lines.size(), 16u);
  EXPECT_EQ(r.lines[12], "");
  const std::string head = "OK    提交心愿 /issues (POST)             ";
  ASSERT_TRUE(hasPrefix(r.lines[13], head)) << r.lines[13];
  std::string tail = r.lines[13].substr(head.size());
  // substr(8) skips the eight-wide elapsed field. The detail gives the new issue's iid and its
  // link under the project path.
  EXPECT_EQ(tail.substr(8), "  已建 #" + std::to_string(issues[0].iid) + "，记得删：" + gl.URL() +
                                "/RDQ-Demo/skills/-/issues/" + std::to_string(issues[0].iid));
  EXPECT_EQ(r.lines[14], "");
  EXPECT_EQ(r.lines[15], kGood);
}

TEST_F(Probe, FailedWriteFailsTheRun) {
  // Only POST to /issues fails while the read of /issues succeeds, so all eight step rows stay OK.
  gl.AddFault({.method = "POST", .pattern = "/issues", .status = 403});
  start();
  auto a = args();
  // The single-dash spelling is accepted the same way as --write.
  a.push_back("-write");
  ProbeRun r = probe(a);
  // A failed write alone makes the run exit 1 and print the bad conclusion.
  EXPECT_EQ(r.status, 1);
  auto s = steps(r);
  for (const auto& l : s) EXPECT_EQ(l.mark, "OK  ");
  ASSERT_GE(r.lines.size(), 16u);
  const std::string head = "FAIL  提交心愿 /issues (POST)             ";
  ASSERT_TRUE(hasPrefix(r.lines[13], head)) << r.lines[13];
  EXPECT_EQ(r.lines[13].substr(head.size() + 8), "  令牌权限不足（403）：这个接口需要 api 或 read_api 范围");
  EXPECT_EQ(r.lines[15], kBad);
}

TEST_F(Probe, TokenMask) {
  struct Case {
    std::string token;
    std::string shown;
  };
  // A token of 8 characters and one of 1 are masked completely. A 9-character token shows its
  // first and last four characters, hiding one.
  const Case cases[] = {{"12345678", "****"}, {"123456789", "1234…6789"}, {"T", "****"}};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    ProbeRun r = probe(args(c.token));
    EXPECT_TRUE(contains(r.out, "\n令牌    " + c.shown + "\n\n")) << r.out.substr(0, 200);
  }
}

TEST_F(Probe, MissingSettingsAndFlags) {
  // With no flags and no environment settings, the status is 1, stderr holds one line and stdout
  // stays empty; the double is never started here.
  ProbeRun r = probe({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "GitLab 地址、项目、令牌三样缺一不可\n");
  EXPECT_EQ(r.out, "");
  // Leaving out only the token gives the same failure status.
  r = probe({"--base", "http://127.0.0.1:9", "--project", "p"});
  EXPECT_EQ(r.status, 1);

  // An unknown flag exits 2 with usage on stderr naming the flag and carrying the write option's
  // help text; -h exits 0.
  r = probe({"--nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "-nope")) << r.err;
  EXPECT_TRUE(contains(r.err, "额外测试提交心愿（会真建一条 issue，测完请删）")) << r.err;
  r = probe({"-h"});
  EXPECT_EQ(r.status, 0);
}

}  // namespace
