/*
 * Checks the GitLab client against an in-process GitLab double (or a bare loopback server): URL
 * building and escaping, error texts, form posts, the shared default-branch lookup, paged tree
 * listings, raw files, commit history, zip archives, members and user names, the JSON decoders,
 * and the eight-step probe. Most tests start a GitLabDouble, add faults matched by a substring of
 * the request URL, build a GitLab from cfgFor, and call one method. They then check both the
 * result and what the double recorded through Count and Requests. The roster set by replaceRoster
 * is process-wide and is cleared at the end of the test that sets it. ProbeTest pins TZ to UTC
 * around each probe so dates come out the same.
 */
#include "gitlab.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gitlab_double.h"
#include "loopback.h"
#include "people.h"
#include "text.h"

namespace {

// Points a client at the double with a "/" appended to its URL, so every call also goes through
// the base-URL trimming. An empty ref makes the client look up the default branch first. The token
// "wrong" is what the tests use to get a 401.
GLConfig cfgFor(const GitLabDouble& d, const std::string& project = "RDQ-Demo/skills", const std::string& ref = "",
                const std::string& token = "T") {
  return GLConfig{d.URL() + "/", project, token, ref};
}

// A context without a deadline; tests that need one call withTimeout on it.
Context bg() { return Context::Background(); }

// Counts the log lines that contain needle anywhere. Patterns passed in end in "&" or similar, so
// that "ref_name=main&" does not also match a longer value.
int countContaining(const std::vector<std::string>& log, const std::string& needle) {
  int n = 0;
  for (const auto& l : log)
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

// ---- URL building and encodings ------------------------------------------------

TEST(GitLabURL, ProjectAndRootURLs) {
  // One base/project pair with the suffix given to projectURL and the two URLs expected back.
  struct Case {
    std::string base, project, suffix, wantProject, wantRoot;
  };
  // The project is a single path segment, so its "/" becomes %2F and each UTF-8 byte of non-ASCII
  // text is escaped (组 → %E7%BB%84). A numeric id passes through unchanged.
  const Case cases[] = {
      {"https://git.example.com/", "RDQ-Demo/skills", "", "https://git.example.com/api/v4/projects/RDQ-Demo%2Fskills",
       "https://git.example.com"},
      {"https://git.example.com", "RDQ-Demo/skills", "/members/all",
       "https://git.example.com/api/v4/projects/RDQ-Demo%2Fskills/members/all", "https://git.example.com"},
      // Only one trailing "/" goes from project URLs; group and user URLs drop them all.
      {"https://git.example.com//", "RDQ-Demo/skills", "", "https://git.example.com//api/v4/projects/RDQ-Demo%2Fskills",
       "https://git.example.com"},
      {"http://10.0.0.1:8929/gitlab/", "123", "/repository/tree",
       "http://10.0.0.1:8929/gitlab/api/v4/projects/123/repository/tree", "http://10.0.0.1:8929/gitlab"},
      {"https://g", "组/技能 x", "", "https://g/api/v4/projects/%E7%BB%84%2F%E6%8A%80%E8%83%BD%20x", "https://g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.project);
    GitLab g(GLConfig{c.base, c.project, "t", ""});
    EXPECT_EQ(g.projectURL(c.suffix), c.wantProject);
    EXPECT_EQ(g.rootURL(), c.wantRoot);
  }
}

TEST(GitLabURL, SegmentAndFormEncoding) {
  struct Case {
    std::string in, path, form;
  };
  // pathEscape keeps the sub-delimiters $&+:=@ that a path segment allows, but escapes / ; , ? and
  // turns space into %20. formEscape escapes all of these, and turns space into "+".
  const Case cases[] = {
      {"RDQ-Demo/skills", "RDQ-Demo%2Fskills", "RDQ-Demo%2Fskills"},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"/;,? ", "%2F%3B%2C%3F%20", "%2F%3B%2C%3F+"},
      {"技能心愿", "%E6%8A%80%E8%83%BD%E5%BF%83%E6%84%BF", "%E6%8A%80%E8%83%BD%E5%BF%83%E6%84%BF"},
      {"team/a b/SKILL.md", "team%2Fa%20b%2FSKILL.md", "team%2Fa+b%2FSKILL.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pathEscape(c.in), c.path);
    EXPECT_EQ(formEscape(c.in), c.form);
  }
}

// 401, 403 and 404 get fixed texts, and the 404 text names the configured project. Any other
// status gives "GitLab 返回 N：" plus the trimmed body, cut at 200 characters.
TEST(GitLabErrors, HttpErrTexts) {
  GitLab g(GLConfig{"http://h", "RDQ-Demo/skills", "t", ""});
  // 300 characters, longer than the cut: 200 are kept and "…" is added. The 200-character body
  // below is kept whole, with no "…".
  std::string b300(300, 'x');
  struct Case {
    long status;
    std::string body, want;
  };
  const Case cases[] = {
      {401, "{\"message\":\"401 Unauthorized\"}", "GitLab 拒绝了令牌（401）：令牌无效或已过期"},
      {403, "", "令牌权限不足（403）：这个接口需要 api 或 read_api 范围"},
      {404, "{\"message\":\"404 Project Not Found\"}", "找不到项目或路径（404）：确认 RDQ-Demo/skills 是否正确"},
      {500, b300, "GitLab 返回 500：" + std::string(200, 'x') + "…"},
      {500, std::string(200, 'y'), "GitLab 返回 500：" + std::string(200, 'y')},
      {502, "", "GitLab 返回 502："},
      {429, "  Retry later\n", "GitLab 返回 429：Retry later"},
      // Only the first 512 bytes are read: here they are all white space.
      {503, std::string(520, ' ') + "tail", "GitLab 返回 503："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(g.httpErr(c.status, c.body).msg, c.want);
  }
}

// Same texts, this time produced by real HTTP answers. A fault on the escaped raw path gives the
// 500. A missing file gets a 404 from the double. The token "wrong" gets a 401.
TEST(GitLabErrors, StatusTextsArriveOverTheWire) {
  GitLabDouble d;
  d.SetFile("a/SKILL.md", "x");
  ASSERT_TRUE(d.Start());
  // Added after Start; the pattern must match the percent-encoded path as it appears in the URL.
  d.AddFault({.pattern = "files/a%2FSKILL.md/raw", .status = 500, .body = std::string(300, 'z')});
  GitLab g(cfgFor(d));
  auto raw = g.RawFile(bg(), "a/SKILL.md");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().msg, "GitLab 返回 500：" + std::string(200, 'z') + "…");
  auto missing = g.RawFile(bg(), "nope/SKILL.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "找不到项目或路径（404）：确认 RDQ-Demo/skills 是否正确");
  GitLab bad(cfgFor(d, "RDQ-Demo/skills", "main", "wrong"));
  auto denied = bad.Tree(bg());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().msg, "GitLab 拒绝了令牌（401）：令牌无效或已过期");
}

// ---- post --------------------------------------------------------------------

TEST(GitLabPost, FormInByteOrderWithTokenAndContentType) {
  // Captures the request seen by the handler. The handler runs on the server's thread, so the
  // fields are written under mu and read only after Stop.
  LoopbackServer srv;
  std::mutex mu;
  std::string body, target;
  httplib::Headers headers;
  // This pattern matches any path, so the checks below see exactly the target the client built.
  srv.http.Post(R"([\s\S]*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    body = req.body;
    target = req.target;
    headers = req.headers;
    res.status = 201;
    res.set_content("{\"iid\":7}", "application/json");
  });
  ASSERT_TRUE(srv.Start());
  {
    // The client lives in its own block, so it is destroyed before the server stops.
    GitLab g(GLConfig{srv.URL(), "RDQ-Demo/skills", "tok", "main"});
    Json out;
    // The fields are passed unsorted. The body shows they go out in byte order: "Z" (0x5A) comes
    // before the lowercase keys, and "é" (bytes C3 A9) comes after all ASCII keys.
    Outcome o =
        g.post(bg(), "/issues",
               {{"title", "a b"}, {"labels", "技能心愿"}, {"description", "x&y=z"}, {"Z", "1"}, {"é", "2"}}, &out);
    ASSERT_TRUE(o) << o.msg();
    EXPECT_EQ(out["iid"], 7);
  }
  srv.Stop();
  EXPECT_EQ(target, "/api/v4/projects/RDQ-Demo%2Fskills/issues");
  // Traced: the keys sorted as Z, description, labels, title, é. Then the values are form-escaped:
  // "x&y=z" → x%26y%3Dz and "a b" → a+b.
  EXPECT_EQ(body, "Z=1&description=x%26y%3Dz&labels=%E6%8A%80%E8%83%BD%E5%BF%83%E6%84%BF&title=a+b&%C3%A9=2");
  EXPECT_EQ(headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  EXPECT_EQ(headers.find("PRIVATE-TOKEN")->second, "tok");
  EXPECT_EQ(headers.count("Accept"), 0u);
}

// Posts against the double's issue endpoints. A 201 answer is decoded into the caller's Json. A
// nullptr out discards the answer. Error bodies come back through the same texts as httpErr.
TEST(GitLabPost, StatusHandling) {
  GitLabDouble d;
  ASSERT_TRUE(d.Start());
  // AddIssue returns the iid, which the notes path below needs.
  int64_t iid = d.AddIssue({.title = "old", .labels = {"技能心愿"}});
  GitLab g(cfgFor(d, "RDQ-Demo/skills", "main"));
  Json issue;
  ASSERT_TRUE(g.post(bg(), "/issues", {{"title", "新心愿"}, {"description", "d"}, {"labels", "技能心愿"}}, &issue));
  auto decoded = decodeIssue(issue);
  ASSERT_TRUE(decoded) << decoded.error().msg;
  EXPECT_EQ(decoded->Title, "新心愿");
  EXPECT_EQ(decoded->Labels, std::vector<std::string>{"技能心愿"});
  EXPECT_GT(decoded->CreatedAt, 0);

  EXPECT_TRUE(g.post(bg(), "/issues/" + std::to_string(iid) + "/notes", {{"body", "+1 —— 张三"}}, nullptr));
  Outcome missing = g.post(bg(), "/issues", {{"description", "no title"}}, nullptr);
  ASSERT_FALSE(missing);
  // The 400 body is short, so it is quoted whole after the status.
  EXPECT_EQ(missing.msg(), "GitLab 返回 400：{\"error\":\"title is missing\"}");
  Outcome noIssue = g.post(bg(), "/issues/999/notes", {{"body", "+1"}}, nullptr);
  ASSERT_FALSE(noIssue);
  EXPECT_EQ(noIssue.msg(), "找不到项目或路径（404）：确认 RDQ-Demo/skills 是否正确");
  // The issue added before plus the one created here; the two failed posts created none.
  EXPECT_EQ(d.Issues().size(), 2u);
}

// ---- Ref -----------------------------------------------------------------------

TEST(GitLabRef, OneLookupSharedByConcurrentCallers) {
  // Eight threads ask for the ref at the same time. The 30 ms delay keeps the first lookup in
  // flight while the others arrive. Count("project") == 1 shows they all waited for that one
  // request and shared its answer.
  GitLabDouble d({.defaultBranch = "develop"});
  d.SetFile("a/SKILL.md", "x");
  ASSERT_TRUE(d.Start());
  d.SetDelay(std::chrono::milliseconds(30));  // callers pile up behind the first
  GitLab g(cfgFor(d));
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<std::string> refs;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      std::string r = g.Ref(bg());
      std::lock_guard<std::mutex> lock(mu);
      refs.push_back(r);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(refs, std::vector<std::string>(8, "develop"));
  EXPECT_EQ(d.Count("project"), 1);
}

// Whether the lookup fails (times = 1, so a retry would succeed) or the branch is null, Ref
// settles on "main" for good. A single project request, and commits asked with ref_name=main,
// prove there was no second lookup once the fault was gone.
TEST(GitLabRef, FallbackToMainIsNeverRetried) {
  struct Case {
    const char* name;
    std::string defaultBranch;
    int faultStatus;
  };
  const Case cases[] = {
      {"failed lookup", "develop", 500},
      {"null default branch", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitLabDouble d({.defaultBranch = c.defaultBranch});
    d.SetFile("a/SKILL.md", "x");
    ASSERT_TRUE(d.Start());
    // "skills" matches the project URL …/RDQ-Demo%2Fskills, so the lookup itself fails.
    if (c.faultStatus) d.AddFault({.pattern = "skills", .status = c.faultStatus, .times = 1});
    GitLab g(cfgFor(d));
    EXPECT_EQ(g.Ref(bg()), "main");
    d.ClearFaults();
    EXPECT_EQ(g.Ref(bg()), "main");
    auto commits = g.CommitsFor(bg(), "a");
    ASSERT_TRUE(commits);
    EXPECT_EQ(d.Count("project"), 1);
    EXPECT_EQ(countContaining(d.Requests(), "ref_name=main&"), 1);
  }
}

// A configured ref is used as given, and no project request is made. In a query it is
// form-escaped: "feat/x y" → feat%2Fx+y.
TEST(GitLabRef, ConfiguredRefMakesNoProjectRequest) {
  GitLabDouble d;
  d.SetFile("a/SKILL.md", "x");
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d, "RDQ-Demo/skills", "feat/x y"));
  EXPECT_EQ(g.Ref(bg()), "feat/x y");
  ASSERT_TRUE(g.CommitsFor(bg(), "a"));  // unknown refs list no commits, as GitLab does
  EXPECT_EQ(d.Count("project"), 0);
  EXPECT_EQ(countContaining(d.Requests(), "ref_name=feat%2Fx+y&path=a"), 1);
}

// ---- Tree ----------------------------------------------------------------------

TEST(GitLabTree, Paging) {
  const std::string listing = R"([{"path":"a","type":"tree"},{"path":"a/SKILL.md","type":"blob","mode":"100644"}])";
  // Blanking X-Total-Pages takes away the page count, so the client has to read ahead instead of
  // asking for known pages.
  const DoubleFault noTotals{.pattern = "repository/tree", .headers = {{"X-Total-Pages", ""}}};
  // A blank X-Next-Page on page 2 marks it as the last page, even though the count says 3.
  const DoubleFault page2Last{.pattern = "&page=2&", .headers = {{"X-Next-Page", ""}}};
  const DoubleFault page2Fails{
      .pattern = "&page=2&", .status = 503, .body = "{\"message\":\"503 Service Unavailable\"}"};
  const DoubleFault page3Fails{
      .pattern = "&page=3&", .status = 500, .body = "{\"message\":\"500 Internal Server Error\"}"};
  // The bound: 3,000 pages of 100 entries each, which is 300,000 entries.
  const std::string kTooMany = "技能仓库的文件太多：目录树超过 300000 个条目，已停止同步，目录保持上一次的内容";
  struct Case {
    const char* name;
    std::vector<DoubleFault> faults;
    size_t wantRequests;
    size_t wantEntries;
    std::string wantErr;
    size_t wantMaxRequests = 0;  // 0: exactly wantRequests; else a range from wantRequests
  };
  // 250 files in 5 directories: 255 entries, three pages of 100. The double
  // states the page count, as GitLab does below 10,000 entries, so pages 2
  // and 3 are asked for side by side.
  const Case cases[] = {
      {"all pages until X-Next-Page is empty", {}, 3, 255, ""},
      // Without a count, eight workers read ahead: page 3 ends the listing,
      // and only pages already asked for before its answer go past the end.
      {"without a page count, read ahead", {noTotals}, 3, 255, "", 3 + 16},
      {"X-Next-Page 0 ends it", {{.pattern = "repository/tree", .headers = {{"X-Next-Page", "0"}}}}, 1, 100, ""},
      {"no X-Next-Page ends it", {{.pattern = "repository/tree", .status = 200, .body = listing}}, 1, 2, ""},
      // A GitLab that never stops announcing pages fails the listing at the
      // bound instead of handing over a cut one.
      {"endless pages fail at 3,000 pages", {{.pattern = "repository/tree", .endlessPages = true}}, 3000, 0, kTooMany},
      {"endless pages without a count fail at 3,000 pages",
       {{.pattern = "repository/tree", .headers = {{"X-Total-Pages", ""}}, .endlessPages = true}},
       3000,
       0,
       kTooMany},
      {"a page saying it is the last ends it early", {page2Last}, 3, 200, ""},
      {"a failure after the last page counts for nothing", {page2Last, page3Fails}, 3, 200, ""},
      {"a failing page fails the listing",
       {page2Fails},
       3,
       0,
       "GitLab 返回 503：{\"message\":\"503 Service Unavailable\"}"},
      {"the first failing page is the one reported",
       {page2Fails, page3Fails},
       3,
       0,
       "GitLab 返回 503：{\"message\":\"503 Service Unavailable\"}"},
      {"without a page count a failing page fails the listing",
       {page2Fails, noTotals},
       2,
       0,
       "GitLab 返回 503：{\"message\":\"503 Service Unavailable\"}",
       2 + 16},
  };
  // Case 0 (pages counted) fills parallel, and case 1 (no count, read-ahead) fills sequential. The
  // two must match entry for entry.
  std::vector<std::string> sequential, parallel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitLabDouble d;
    // i % 5 spreads the 250 files over d0…d4. Together with those five directories that makes 255
    // entries, on pages of 100, 100 and 55.
    for (int i = 0; i < 250; i++) d.SetFile("d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x");
    ASSERT_TRUE(d.Start());
    // Faults are added after Start. Each case lists from a fresh double, so counts and faults do
    // not carry over.
    for (const auto& f : c.faults) d.AddFault(f);
    GitLab g(cfgFor(d, "RDQ-Demo/skills", "main"));
    auto t = g.Tree(bg());
    // With read-ahead, how many pages past the end get requested depends on timing, so only a
    // range is checked.
    if (c.wantMaxRequests == 0) {
      EXPECT_EQ(static_cast<size_t>(d.Count("tree")), c.wantRequests);
    } else {
      EXPECT_GE(static_cast<size_t>(d.Count("tree")), c.wantRequests);
      EXPECT_LE(static_cast<size_t>(d.Count("tree")), c.wantMaxRequests);
    }
    // A failed listing returns no entries at all, and the error is the one from the first failing
    // page in page order. In the page2Last plus page3Fails case, page 3's 500 is ignored because
    // page 2 already ended the listing.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().msg, c.wantErr);
      continue;
    }
    ASSERT_TRUE(t) << t.error().msg;
    EXPECT_EQ(t->size(), c.wantEntries);
    // Picks the two cases by address, because only their entry order is compared at the end.
    std::vector<std::string>* keep = &c == &cases[0] ? &parallel : &c == &cases[1] ? &sequential : nullptr;
    if (keep)
      for (const auto& e : *t) keep->push_back(e.Path);
  }
  // Pages read side by side are joined in page order.
  EXPECT_EQ(parallel, sequential);
  EXPECT_EQ(parallel.size(), 255u);
}

// Above 10,000 entries GitLab sends no page count; every page is still read,
// and the ids of files and directories come through.
TEST(GitLabTree, LargeTreeWithoutPageCount) {
  GitLabDouble d;
  std::map<std::string, std::string> files;
  // Every path ends in f<i>, so all 10,200 keys are distinct files.
  for (int i = 0; i < 10200; i++)
    files["t" + std::to_string(i % 3) + "/s" + std::to_string(i % 200) + "/f" + std::to_string(i)] = std::to_string(i);
  d.SetFiles(files);
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d, "RDQ-Demo/skills", "main"));
  auto t = g.Tree(bg());
  ASSERT_TRUE(t) << t.error().msg;
  const size_t dirs = 3 + 600;  // every (t, s) pair occurs: i mod 3 and i mod 200 cover all 600
  ASSERT_EQ(t->size(), files.size() + dirs);
  // 10,803 entries: 109 pages, and at most two workers' worth read ahead.
  EXPECT_GE(d.Count("tree"), 109);
  // 10,803 entries at 100 per page is ⌈108.03⌉ = 109 pages; the 16 allows for pages read past the
  // end.
  EXPECT_LE(d.Count("tree"), 109 + 16);
  std::set<std::string> paths;
  for (const auto& e : *t) {
    paths.insert(e.Path);
    EXPECT_EQ(e.Id.size(), 40u) << e.Path;
  }
  // A set as large as the list shows that no page's entries were delivered twice.
  EXPECT_EQ(paths.size(), t->size());
  // The last page was requested exactly once, even with workers reading ahead.
  EXPECT_EQ(countContaining(d.Requests(), "&page=109&"), 1);
}

// A directory's id changes with anything below it, and only then.
TEST(GitLabTree, DirectoryIdsFollowTheirContent) {
  GitLabDouble d;
  d.SetFile("a/x/SKILL.md", "one");
  d.SetFile("b/SKILL.md", "two");
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  // Lists the tree afresh on each call and maps each path to its id.
  auto ids = [&] {
    std::map<std::string, std::string> out;
    auto t = g.Tree(bg());
    EXPECT_TRUE(t);
    if (t)
      for (const auto& e : *t) out[e.Path] = e.Id;
    return out;
  };
  auto before = ids();
  // SetFile on a running double changes what the next listing returns.
  d.SetFile("a/x/run.sh", "#!/bin/sh\n");
  auto after = ids();
  EXPECT_NE(before["a"], after["a"]);
  EXPECT_NE(before["a/x"], after["a/x"]);
  EXPECT_EQ(before["a/x/SKILL.md"], after["a/x/SKILL.md"]);
  EXPECT_EQ(before["b"], after["b"]);
  EXPECT_EQ(before["b/SKILL.md"], after["b/SKILL.md"]);
}

TEST(GitLabTree, EntriesInOrderReceived) {
  GitLabDouble d;
  d.SetFile("b/SKILL.md", "x");
  // An executable file; the listing still only reports its type and path.
  d.SetFile("a/x/run.sh", "x", 0100755);
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  auto t = g.Tree(bg());
  ASSERT_TRUE(t) << t.error().msg;
  std::vector<std::string> got;
  for (const auto& e : *t) got.push_back(e.Type + " " + e.Path);
  // Directories come before files, each group in path order. This is the double's order, and Tree
  // must keep it as received.
  EXPECT_EQ(got, (std::vector<std::string>{"tree a", "tree a/x", "tree b", "blob a/x/run.sh", "blob b/SKILL.md"}));
  EXPECT_EQ(countContaining(d.Requests(), "/repository/tree?recursive=true&per_page=100&page=1&ref=main"), 1);
}

// ---- RawFile -------------------------------------------------------------------

TEST(GitLabRawFile, EncodedPathCapAndBrokenAnswers) {
  // A raw file's path is escaped as one segment, including %20 for the space. Answers over the
  // size cap are cut to it. A body cut off by a dropped connection is an error, not a short file.
  GitLabDouble d;
  d.SetFile("团队/a b/SKILL.md", "正文");
  d.SetFile("big/SKILL.md", std::string(5 * 1024 * 1024, 'b'));
  d.SetFile("cut/SKILL.md", std::string(100000, 'c'));
  ASSERT_TRUE(d.Start());
  // The pattern matches only cut/SKILL.md's escaped path, so the other two files answer normally.
  d.AddFault({.pattern = "cut%2FSKILL.md", .dropMidBody = true});
  GitLab g(cfgFor(d));

  auto f = g.RawFile(bg(), "团队/a b/SKILL.md");
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(*f, "正文");
  EXPECT_EQ(countContaining(d.Requests(), "/repository/files/%E5%9B%A2%E9%98%9F%2Fa%20b%2FSKILL.md/raw?ref=main"), 1);

  auto big = g.RawFile(bg(), "big/SKILL.md");
  ASSERT_TRUE(big) << big.error().msg;
  // The 5 MiB file comes back as exactly 4 MiB, the cap.
  EXPECT_EQ(big->size(), 4u * 1024 * 1024);

  auto cut = g.RawFile(bg(), "cut/SKILL.md");
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().msg.empty());
}

TEST(GitLabRawFile, HangingServerEndsAtTheDeadline) {
  GitLabDouble d;
  d.SetFile("a/SKILL.md", "x");
  ASSERT_TRUE(d.Start());
  d.AddFault({.pattern = "/raw", .delay = std::chrono::hours(1)});
  GitLab g(cfgFor(d, "RDQ-Demo/skills", "main"));
  // The server would wait an hour. The 300 ms context deadline ends the call, and the error is the
  // deadline's text.
  auto f = g.RawFile(bg().withTimeout(std::chrono::milliseconds(300)), "a/SKILL.md");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().msg, "context deadline exceeded");
}

// ---- CommitsFor ----------------------------------------------------------------

TEST(GitLabCommits, LastChangeAndAuthorCounts) {
  // Maps the login ann to a display name. The roster is process-wide, so it is reset at the end.
  replaceRoster({{"ann", "安妮"}});
  GitLabDouble d;
  d.SetFile("skills/pdf/SKILL.md", "x");
  // Only the four commits on skills/pdf count, the one touching run.sh included; carol's
  // skills/pdfx commit is left out. The blank author is skipped. "ANN" matches the roster entry
  // for ann, and "(contractor)" is stripped from Bob's name.
  d.SetCommits({
      {.author = "ann", .createdAt = "2025-08-04T10:32:00.000+09:30", .paths = {"skills/pdf/SKILL.md"}},
      {.author = "Bob Stone (contractor)",
       .createdAt = "2025-08-01T09:00:00.000+00:00",
       .paths = {"skills/pdf/run.sh"}},
      {.author = "   ", .createdAt = "2025-07-30T09:00:00.000+00:00", .paths = {"skills/pdf/SKILL.md"}},
      {.author = "ANN", .createdAt = "2025-07-01T09:00:00.000+00:00", .paths = {"skills/pdf/SKILL.md"}},
      {.author = "carol", .createdAt = "2025-09-01T09:00:00.000+00:00", .paths = {"skills/pdfx/SKILL.md"}},
  });
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  auto c = g.CommitsFor(bg(), "skills/pdf");
  ASSERT_TRUE(c) << c.error().msg;
  // The newest counted commit: 10:32 at +09:30 is 01:02 UTC on 2025-08-04, which is 1754269320.
  EXPECT_EQ(c->At, 1754269320);
  EXPECT_EQ(c->By, "安妮");
  EXPECT_EQ(c->Authors, (std::map<std::string, int>{{"安妮", 2}, {"Bob Stone", 1}}));
  EXPECT_EQ(countContaining(d.Requests(), "/repository/commits?per_page=100&ref_name=main&path=skills%2Fpdf"), 1);

  // A path with no commits is not an error; it gives zero, an empty byline and no authors.
  auto none = g.CommitsFor(bg(), "skills/empty");
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_EQ(none->At, 0);
  EXPECT_EQ(none->By, "");
  EXPECT_TRUE(none->Authors.empty());
  replaceRoster({});
}

// One unparseable created_at fails the whole history, and the error names the field.
TEST(GitLabCommits, BadTimeStampFailsTheAnswer) {
  GitLabDouble d;
  d.SetFile("a/SKILL.md", "x");
  d.SetCommits({{.author = "ann", .createdAt = "04/08/2025 10:32", .paths = {"a/SKILL.md"}}});
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  auto c = g.CommitsFor(bg(), "a");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().msg.find("created_at"), std::string::npos) << c.error().msg;
}

// ---- ArchiveZip ----------------------------------------------------------------

std::vector<std::string> zipNames(const std::string& bytes, std::map<std::string, std::string>* contents = nullptr) {
  // Opens the bytes in memory with libzip and returns entry names in archive order. When contents
  // is given, it also fills in each file's data by name; directories, whose names end in "/", are
  // skipped. If the bytes cannot be opened, the list is empty.
  std::vector<std::string> names;
  zip_error_t ze;
  zip_error_init(&ze);
  // freep is 0, so libzip does not free the buffer; bytes must stay alive until zip_close.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!za) {
    // When zip_open_from_source fails, the source still belongs to the caller and is freed here.
    if (src) zip_source_free(src);
    return names;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    names.push_back(name);
    if (contents && !hasSuffix(name, "/")) {
      zip_stat_t st;
      zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
      std::string data(st.size, '\0');
      zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
      (*contents)[name] = data;
    }
  }
  zip_close(za);
  return names;
}

TEST(GitLabArchive, StreamsGitLabsZipLayout) {
  // A fixed 40-character head sha, so the archive's top directory name can be predicted.
  GitLabDouble d({.headSha = std::string(40, 'a')});
  d.SetFile("team/pdf/SKILL.md", "skill");
  d.SetFile("team/pdf/bin/run.sh", "#!/bin/sh", 0100755);
  d.SetFile("team/other/SKILL.md", "other");
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  std::string bytes;
  Outcome o = g.ArchiveZip(bg(), "team/pdf", [&](const char* p, size_t n) {
    bytes.append(p, n);
    return true;
  });
  ASSERT_TRUE(o) << o.msg();
  std::map<std::string, std::string> contents;
  // The top directory is built from the project name, the ref, the sha and the path with "/"
  // turned into "-". Below it the full repository paths follow, and each directory is an entry of
  // its own.
  const std::string prefix = "skills-main-" + std::string(40, 'a') + "-team-pdf/";
  EXPECT_EQ(zipNames(bytes, &contents),
            (std::vector<std::string>{prefix, prefix + "team/", prefix + "team/pdf/", prefix + "team/pdf/SKILL.md",
                                      prefix + "team/pdf/bin/", prefix + "team/pdf/bin/run.sh"}));
  EXPECT_EQ(contents[prefix + "team/pdf/SKILL.md"], "skill");
  EXPECT_EQ(countContaining(d.Requests(), "/repository/archive.zip?sha=main&path=team%2Fpdf"), 1);

  // A refused archive is reported before a single byte reaches the sink.
  d.AddFault({.pattern = "archive.zip", .status = 429, .body = "Retry later", .contentType = "text/plain"});
  bool called = false;
  Outcome limited = g.ArchiveZip(bg(), "team/pdf", [&](const char*, size_t) {
    called = true;
    return true;
  });
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.msg(), "GitLab 返回 429：Retry later");
  EXPECT_FALSE(called);
}

// ---- Members and UserName ------------------------------------------------------

TEST(GitLabMembers, ProjectAndGroupWithPartialResults) {
  std::vector<DoubleMember> many;
  // 150 members make two pages of 100.
  for (int i = 0; i < 150; i++) many.push_back({"user" + std::to_string(i), "Name " + std::to_string(i)});
  struct Case {
    const char* name;
    std::string doubleProject, clientProject;
    std::vector<DoubleMember> project, group;
    int projectFault, groupFault;
    std::map<std::string, std::string> want;
    std::string wantErr;
    int wantGroupRequests;
  };
  // The group's entries replace the project's, matched by username regardless of case, so ALICE's
  // name wins. Blank names and empty usernames are dropped, and a trailing parenthesis is
  // stripped, ASCII or full-width. A numeric id and a leading "/" ask the project only. "a/b/c"
  // asks the top-level group "a".
  const Case cases[] = {
      {"group replaces project entries",
       "RDQ-Demo/skills",
       "RDQ-Demo/skills",
       {{"alice", "Alice Wang (离职)"}, {"bob", "  "}, {"", "Nobody"}},
       {{"ALICE", "Alice W"}, {"carol", "Carol（外包）"}},
       0,
       0,
       {{"alice", "Alice W"}, {"carol", "Carol"}},
       "",
       1},
      {"project refused, group answers",
       "RDQ-Demo/skills",
       "RDQ-Demo/skills",
       {{"alice", "Alice"}},
       {{"dave", "Dave"}},
       403,
       0,
       {{"dave", "Dave"}},
       "",
       1},
      {"both fail: the project's error",
       "RDQ-Demo/skills",
       "RDQ-Demo/skills",
       {},
       {},
       403,
       500,
       {},
       "令牌权限不足（403）：这个接口需要 api 或 read_api 范围",
       1},
      {"nothing found and one failure is an error",
       "RDQ-Demo/skills",
       "RDQ-Demo/skills",
       {},
       {},
       0,
       502,
       {},
       "GitLab 返回 502：",
       1},
      {"numeric id asks the project only",
       "RDQ-Demo/skills",
       "42",
       {{"eve", "Eve"}},
       {{"x", "X"}},
       0,
       0,
       {{"eve", "Eve"}},
       "",
       0},
      {"sub-group asks the top-level group",
       "a/b/c",
       "a/b/c",
       {},
       {{"frank", "Frank"}},
       0,
       0,
       {{"frank", "Frank"}},
       "",
       1},
      {"leading slash asks the project only",
       "/x",
       "/x",
       {{"gina", "Gina"}},
       {{"x", "X"}},
       0,
       0,
       {{"gina", "Gina"}},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitLabDouble d({.project = c.doubleProject});
    d.SetMembers(c.project, c.group);
    ASSERT_TRUE(d.Start());
    // The faults are split by URL: "/projects/" hits only the project's members and "/groups/"
    // only the group's.
    if (c.projectFault) d.AddFault({.pattern = "/projects/", .status = c.projectFault});
    if (c.groupFault) d.AddFault({.pattern = "/groups/", .status = c.groupFault});
    GitLab g(cfgFor(d, c.clientProject));
    auto m = g.Members(bg());
    EXPECT_EQ(d.Count("group_members"), c.wantGroupRequests);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().msg, c.wantErr);
      continue;
    }
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_EQ(*m, c.want);
  }

  // After the table cases, one project with 150 members checks that the member listing is read
  // page by page.
  SCOPED_TRACE("paging");
  GitLabDouble d;
  d.SetMembers(many, {});
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  auto m = g.Members(bg());
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->size(), 150u);
  // Two project member pages; the second is asked with page=2.
  EXPECT_EQ(d.Count("members"), 2);
  EXPECT_EQ(countContaining(d.Requests(), "/members/all?per_page=100&page=2"), 1);
}

TEST(GitLabUsers, UserNameCases) {
  GitLabDouble d;
  d.AddUser({"alice", "Alice Li (QA)"});
  d.AddUser({"bot1", "(bot)"});
  d.AddUser({"ws", "   "});
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  struct Case {
    std::string login, want;
  };
  // "Alice" is sent as typed, and the double finds alice. "(QA)" is stripped, while "(bot)" is
  // kept as the whole name. A blank name and an unknown login both give "" rather than an error.
  const Case cases[] = {{"Alice", "Alice Li"}, {"bot1", "(bot)"}, {"ws", ""}, {"nobody", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto r = g.UserName(bg(), c.login);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(countContaining(d.Requests(), "GET /api/v4/users?username=Alice"), 1);
  // A failing user lookup is an error, with the body quoted.
  d.AddFault({.pattern = "/users?", .status = 500, .body = "boom"});
  auto failed = g.UserName(bg(), "alice");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "GitLab 返回 500：boom");
}

// ---- decoders ------------------------------------------------------------------

TEST(GitLabDecode, RFC3339) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  };
  // Worked case: 2024-02-29T00:00:00-01:00 is 01:00 UTC that day, 1709168400. The same date in
  // 2023 is rejected, as are a space separator, a missing zone, an empty fraction, an offset
  // without a colon and an empty string. Dates before 1970 give negative seconds.
  const Case cases[] = {
      {"2025-08-04T10:32:00.000+09:30", true, 1754269320},
      {"2020-07-24T19:57:12.481Z", true, 1595620632},
      {"2024-02-29T00:00:00-01:00", true, 1709168400},
      {"1969-12-31T23:59:59Z", true, -1},
      {"2025-08-04 10:32:00Z", false, 0},
      {"2025-08-04T10:32:00", false, 0},
      {"2025-13-01T00:00:00Z", false, 0},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2025-08-04T10:32:00.Z", false, 0},
      {"2025-08-04T10:32:00+0930", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<int64_t> got = parseRFC3339(c.in);
    EXPECT_EQ(got.has_value(), c.ok);
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(GitLabDecode, LenientRecordsStrictTimes) {
  // The issue's null description decodes as "".
  Json issue = Json::parse(R"({"id":1,"iid":3,"title":"t","description":null,"state":"closed","labels":["a","b"],
    "web_url":"u","created_at":"2020-07-24T19:57:12.481Z","user_notes_count":2,"author":{"name":"x"}})");
  auto is = decodeIssue(issue);
  ASSERT_TRUE(is) << is.error().msg;
  EXPECT_EQ(is->IID, 3);
  EXPECT_EQ(is->Description, "");
  EXPECT_EQ(is->State, "closed");
  EXPECT_EQ(is->Labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(is->CreatedAt, 1595620632);
  EXPECT_EQ(is->NotesCount, 2);

  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // Records are lenient about missing or null fields, but strict about types and times. A missing
  // time passes, a bad one fails the whole list, and an iid given as text or an object instead of
  // a list fails too; a null list passes.
  const Case cases[] = {
      {"issues with a bad time", R"([{"iid":1,"created_at":"yesterday"}])", false},
      {"issues with a missing time", R"([{"iid":1}])", true},
      {"issues as an object", R"({"iid":1})", false},
      {"null list", "null", true},
      {"iid as text", R"([{"iid":"1"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeIssues(Json::parse(c.json)).has_value(), c.ok);
  }

  // A null author decodes as an empty AuthorName.
  auto notes =
      decodeNotes(Json::parse(R"([{"body":"+1","system":true,"author":null},{"body":"hi","author":{"name":"李四"}}])"));
  ASSERT_TRUE(notes) << notes.error().msg;
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_TRUE((*notes)[0].System);
  EXPECT_EQ((*notes)[0].AuthorName, "");
  EXPECT_EQ((*notes)[1].AuthorName, "李四");
  auto members = decodeMembers(Json::parse(R"([{"username":null,"name":"n","id":5}])"));
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].Username, "");
  EXPECT_FALSE(decodeTree(Json::parse(R"({"path":"a"})")));
}

// ---- Probe ---------------------------------------------------------------------

class ProbeTest : public ::testing::Test {
 protected:
  // Saves TZ and pins it to UTC, so dates the probe prints, such as 2025-08-04, do not shift with
  // the machine's zone. tzset makes the C library reread the variable.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTZ_ = tz ? tz : "";
    hadTZ_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // Restores the saved value, or removes TZ if it was unset before the test.
    if (hadTZ_)
      setenv("TZ", oldTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string oldTZ_;
  bool hadTZ_ = false;
};

// Step names in the order Probe returns them.
const char* const kLabels[] = {"项目可见 /projects/:id",
                               "令牌身份 /user",
                               "目录树 /repository/tree",
                               "文件正文 /repository/files/:path/raw",
                               "提交历史 /repository/commits?path=",
                               "子目录打包 /repository/archive.zip?path=",
                               "读心愿 /issues",
                               "提心愿 /issues (POST)"};
// Only the project, tree and raw-file steps are marked fatal.
const bool kFatal[] = {true, false, true, true, false, false, false, false};
// Step 8 never runs; it always reports OK with this text.
const char* const kStep8 = "未自动测试 —— 会真建一条 issue。用 `tolvane probe --write` 测";

TEST_F(ProbeTest, AllStepsAgainstAWorkingGitLab) {
  GitLabDouble d;
  d.SetFile("README.md", "readme");
  // Ten bytes, which step 4 reports. The listing has six entries: README.md, team, team/cat,
  // team/cat/pdf and the two files.
  d.SetFile("team/cat/pdf/SKILL.md", "0123456789");
  d.SetFile("team/cat/pdf/run.sh", "x", 0100755);
  d.SetCommits(
      {{.author = "ann (intern)", .createdAt = "2025-08-04T12:00:00.000+00:00", .paths = {"team/cat/pdf/SKILL.md"}}});
  d.AddIssue({.title = "w1", .labels = {"技能心愿"}});
  d.AddIssue({.title = "w2", .labels = {"技能心愿"}});
  ASSERT_TRUE(d.Start());
  GitLab g(cfgFor(d));
  auto steps = g.Probe(bg());
  ASSERT_EQ(steps.size(), 8u);
  // The 401 is not expected here: the token "T" passes. The byline strips "(intern)". Step 7 only
  // claims "1 and up", though two wishes exist.
  const std::string want[] = {"Skills · private · 默认分支 main",
                              "project_42_bot_d0c（项目令牌通常是 project_<id>_bot）",
                              "6 个条目，其中 1 份 SKILL.md",
                              "team/cat/pdf/SKILL.md → 10 字节",
                              "最后由 ann 改于 2025-08-04",
                              "",
                              "接口通，当前带「技能心愿」标签的心愿 1 条起",
                              kStep8};
  for (size_t i = 0; i < 8; i++) {
    SCOPED_TRACE(kLabels[i]);
    EXPECT_EQ(steps[i].Name, kLabels[i]);
    EXPECT_EQ(steps[i].Fatal, kFatal[i]);
    EXPECT_TRUE(steps[i].OK) << steps[i].Detail;
    // Every step's Elapsed must parse as a duration; step 8, which does nothing, shows "0s".
    EXPECT_TRUE(parseDuration(steps[i].Elapsed)) << steps[i].Elapsed;
    if (!want[i].empty()) {
      EXPECT_EQ(steps[i].Detail, want[i]);
    }
  }
  // The archive size in step 6 depends on the zip bytes, so only its start and end are checked.
  EXPECT_TRUE(hasPrefix(steps[5].Detail, "team/cat/pdf → ")) << steps[5].Detail;
  EXPECT_TRUE(hasSuffix(steps[5].Detail, " KB（这条不通就下载不了技能包，没有退路）")) << steps[5].Detail;
  // Step 1 filled the ref: no second project request afterwards.
  EXPECT_EQ(g.Ref(bg()), "main");
  // The probe's first step filled the ref, so the later Ref call sent no project request.
  EXPECT_EQ(d.Count("project"), 1);
  // The JSON keys appear in the order name, ok, detail, elapsed, fatal.
  EXPECT_EQ(toJSON(steps[7]).dump(), std::string(R"J({"name":"提心愿 /issues (POST)","ok":true,"detail":")J") + kStep8 +
                                         R"J(","elapsed":"0s","fatal":false})J");
}

TEST_F(ProbeTest, FailuresAndFallbacks) {
  GitLabDouble d;
  d.SetFile("README.md", "readme!");
  d.SetFile("docs/guide.md", "g");
  ASSERT_TRUE(d.Start());

  SCOPED_TRACE("wrong token");
  {
    GitLab g(cfgFor(d, "RDQ-Demo/skills", "", "wrong"));
    auto steps = g.Probe(bg());
    ASSERT_EQ(steps.size(), 8u);
    // With a rejected token, all seven real steps fail with the same 401 text.
    for (size_t i = 0; i < 7; i++) {
      SCOPED_TRACE(kLabels[i]);
      EXPECT_FALSE(steps[i].OK);
      EXPECT_EQ(steps[i].Detail, "GitLab 拒绝了令牌（401）：令牌无效或已过期");
    }
    EXPECT_TRUE(steps[7].OK);
    EXPECT_EQ(steps[7].Detail, kStep8);
  }

  SCOPED_TRACE("no SKILL.md: README.md is the sample");
  {
    GitLab g(cfgFor(d));
    auto steps = g.Probe(bg());
    // README.md, docs and docs/guide.md: three entries. With no SKILL.md, the first file,
    // README.md, becomes the sample.
    EXPECT_EQ(steps[2].Detail, "3 个条目，其中 0 份 SKILL.md");
    EXPECT_EQ(steps[3].Detail, "README.md → 7 字节");
    EXPECT_EQ(steps[4].Detail, "接口通，但这个目录没有提交记录");
    EXPECT_TRUE(hasPrefix(steps[5].Detail, "README.md → ")) << steps[5].Detail;
  }

  SCOPED_TRACE("configured ref wins over the default branch");
  {
    // Clears the request log, so each count below covers only this probe.
    d.ResetCounters();
    GitLab g(cfgFor(d, "RDQ-Demo/skills", "HEAD"));
    auto steps = g.Probe(bg());
    // Step 1 still reports the project's default branch. Every later request then uses the
    // configured ref instead.
    EXPECT_EQ(steps[0].Detail, "Skills · private · 默认分支 main");
    EXPECT_EQ(countContaining(d.Requests(), "&ref=HEAD"), 1);
    EXPECT_EQ(countContaining(d.Requests(), "raw?ref=HEAD"), 1);
    EXPECT_EQ(countContaining(d.Requests(), "ref_name=HEAD&"), 1);
    EXPECT_EQ(countContaining(d.Requests(), "sha=HEAD&"), 1);
  }

  SCOPED_TRACE("deadline passed: the remaining steps fail with it");
  {
    // The tree request would hang for an hour. The 300 ms deadline runs out during it, so steps 3
    // to 7 fail with the deadline's text, while step 1 had already succeeded.
    d.AddFault({.pattern = "repository/tree", .delay = std::chrono::hours(1)});
    GitLab g(cfgFor(d, "RDQ-Demo/skills", "main"));
    auto steps = g.Probe(bg().withTimeout(std::chrono::milliseconds(300)));
    EXPECT_TRUE(steps[0].OK);
    for (size_t i = 2; i < 7; i++) EXPECT_EQ(steps[i].Detail, "context deadline exceeded");
    EXPECT_TRUE(steps[7].OK);
  }
}

}  // namespace
