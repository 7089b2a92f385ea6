// The wish endpoints and /api/me over loopback, against the real service
// object and a GitLab double.
#include "wishapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include "gitlab_double.h"
#include "jsonio.h"
#include "testservice.h"
#include "text.h"
#include "wish.h"

namespace {

// A uid of its own per simulated browser, so the process-wide cooldowns of
// one test never meet those of another.
std::string freshUID() {
  // The counter is shared by every test in the process, and fetch_add hands each call its own
  // value even if tests run on several threads.
  static std::atomic<int> n{0};
  // The salt is drawn once per process, so two runs of the test binary give different uids; "%08x"
  // prints the 32-bit random value as eight hex digits.
  static const std::string salt = [] {
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", rd());
    return std::string(buf);
  }();
  char buf[40];
  // Eight salt characters plus the counter padded to 24 hex digits make a 32-character uid, which
  // fits buf[40] with its terminator. The first call uses counter 1, giving the salt, 23 zeros and
  // "1".
  std::snprintf(buf, sizeof buf, "%s%024x", salt.c_str(), n.fetch_add(1) + 1);
  return buf;
}

// A simulated browser holds a non-owning pointer to the service and a uid that it sends as the
// tn_uid cookie on every request. The service can then link calls made through the same Browser.
struct Browser {
  const TestService* svc;
  // Every Browser built by aggregate initialisation, whether in browser() or as Browser{&svc},
  // runs this initialiser and gets a new uid.
  std::string uid = freshUID();

  // FiledWishReadsBack expects the first eight characters of this uid in the issue's sender line.
  httplib::Headers headers() const { return {{"Cookie", "tn_uid=" + uid}}; }

  // Each request takes a new client from svc->client(), so no connection is shared between calls.
  httplib::Result get(const std::string& path) const {
    auto c = svc->client();
    return c.Get(path, headers());
  }
  // The JSON helpers go through decode, so a failed or non-JSON answer records a test failure and
  // yields an empty Json instead of stopping the test.
  Json getJSON(const std::string& path) const { return decode(get(path)); }
  httplib::Result post(const std::string& path, const httplib::Params& form) const {
    auto c = svc->client();
    return c.Post(path, headers(), form);
  }
  Json postJSON(const std::string& path, const httplib::Params& form) const { return decode(post(path, form)); }

  // ADD_FAILURE marks the test failed but lets it continue, so later expectations on the empty
  // Json also fail and show what went wrong.
  static Json decode(const httplib::Result& r) {
    if (!r || r->status != 200) {
      // A falsy Result means no response arrived at all, so there is no status or body to print
      // and the message says "transport".
      ADD_FAILURE() << "request failed: " << (r ? std::to_string(r->status) + " " + r->body : "transport");
      return Json();
    }
    // parseOne's result is tested for truth and only then dereferenced. A body that does not parse
    // is reported with its raw text.
    auto j = parseOne(r->body);
    if (!j) {
      ADD_FAILURE() << "not JSON: " << r->body;
      return Json();
    }
    return *j;
  }
};

// SetUp starts the GitLab double and builds a TestService aimed at the double's URL. TearDown
// undoes these steps in reverse order, destroying the service before the double stops.
class WishAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp returns from SetUp, and gtest then skips the test body.
    ASSERT_TRUE(gl.Start().ok());
    Config cfg;
    // These tests use the non-empty token "T". WishAPIClosed uses an empty token and an
    // unreachable URL, and expects the wall to be closed.
    cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", "T", ""};
    svc = std::make_unique<TestService>(cfg);
  }
  void TearDown() override {
    svc.reset();
    gl.Stop();
  }
  // The Browser only points at the service; the fixture keeps ownership through svc.
  Browser browser() { return Browser{svc.get()}; }
  // Setting the name through POST /api/me before returning means that later reads by this browser
  // carry "me" and the per-name fields such as "voted".
  Browser named(const std::string& name) {
    Browser b = browser();
    Json me = b.postJSON("/api/me", {{"who", name}});
    EXPECT_EQ(me["me"], name);
    return b;
  }
  // Seeds an issue straight into the double, without going through the service, using the wish
  // label and a body from buildWishBody with a fixed requester. An empty createdAt is passed
  // through unchanged.
  int64_t addWish(const std::string& title, const std::string& want, std::vector<DoubleNote> notes = {},
                  const std::string& createdAt = "") {
    DoubleIssue is;
    is.title = title;
    is.description = buildWishBody(want, "", "张三", {});
    is.labels = {kWishLabel};
    is.notes = std::move(notes);
    is.createdAt = createdAt;
    return gl.AddIssue(is);
  }
  // A linear search by iid. A missing wish fails the test and returns an empty Json, so the checks
  // that follow fail as well.
  static Json findWish(const Json& list, int64_t iid) {
    for (const auto& w : list)
      if (w["iid"] == iid) return w;
    ADD_FAILURE() << "wish #" << iid << " missing";
    return Json();
  }

  GitLabDouble gl;
  std::unique_ptr<TestService> svc;
};

// The spaces around title, want and who are trimmed before filing. The new wish reads back with
// zero votes and no "voters" key, and the store counts exactly one wish event.
TEST_F(WishAPI, FiledWishReadsBack) {
  Browser b = browser();
  Json r = b.postJSON(
      "/api/wish/new",
      {{"title", " 批量改名 "}, {"want", " 按表格批量改文件名 "}, {"why", "每周手工改两百个"}, {"who", " 张三 "}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  int64_t iid = r["wish"]["iid"].get<int64_t>();
  EXPECT_GT(iid, 0);
  EXPECT_EQ(r["wish"]["title"], "批量改名");
  EXPECT_EQ(r["wish"]["want"], "按表格批量改文件名");
  EXPECT_EQ(r["wish"]["requester"], "张三");
  EXPECT_EQ(r["wish"]["state"], "待认领");

  // The issue as GitLab holds it: the label and the sender line.
  auto issues = gl.Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].labels, std::vector<std::string>{kWishLabel});
  // The address is the loopback peer, and the tag is the first eight characters of the browser's
  // uid.
  EXPECT_TRUE(hasSuffix(issues[0].description, "\n来源：署名 张三 · IP 127.0.0.1 · 标识 " + b.uid.substr(0, 8)))
      << issues[0].description;

  Json list = b.getJSON("/api/wishes");
  ASSERT_EQ(list["ok"], true);
  EXPECT_EQ(list["me"], "张三");
  Json w = findWish(list["wishes"], iid);
  EXPECT_EQ(w["want"], "按表格批量改文件名");
  EXPECT_EQ(w["why"], "每周手工改两百个");
  EXPECT_EQ(w["requester"], "张三");
  EXPECT_EQ(w["votes"], 0);
  EXPECT_FALSE(w.contains("voters"));

  auto events = svc->store->CountEvents(0);
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)["wish"], 1);
}

// The exact bytes show that keys are sorted by byte order and each body ends with a newline. On
// the second read, "cached" sorts ahead of "me".
TEST_F(WishAPI, AnswerKeysInByteOrder) {
  Browser b = named("张三");
  auto r = b.get("/api/wishes");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"me\":\"张三\",\"ok\":true,\"wishes\":[]}\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  r = b.get("/api/wishes");
  EXPECT_EQ(r->body, "{\"cached\":true,\"me\":\"张三\",\"ok\":true,\"wishes\":[]}\n");
  // A non-numeric iid gets an error object in the same sorted form.
  r = b.post("/api/wish/vote", {{"iid", "x"}});
  EXPECT_EQ(r->body, "{\"error\":\"心愿编号不对\",\"ok\":false}\n");
}

// The three seeded notes are a system note, "+10" and text with "+1" in the middle, and none of
// them is counted. Three votes from two names count 2, because the same name voting twice counts
// once.
TEST_F(WishAPI, VotesCountDistinctNames) {
  int64_t iid = addWish("PDF 转 Word", "转换");
  gl.AddNote(iid, DoubleNote{.body = "+1", .authorUsername = "li.si", .authorName = "李四", .system = true});
  gl.AddNote(iid, DoubleNote{.body = "+10", .authorUsername = "li.si", .authorName = "李四"});
  gl.AddNote(iid, DoubleNote{.body = "我也 +1", .authorUsername = "li.si", .authorName = "李四"});

  // Three browsers, two names: 张三 votes twice from different browsers.
  for (const char* name : {"张三", "王五", "张三"}) {
    SCOPED_TRACE(name);
    // Each vote uses a new browser, so the per-uid cooldown that VoteWithWhoStoresTheName shows
    // never refuses the repeat.
    Browser b = browser();
    Json r = b.postJSON("/api/wish/vote", {{"iid", std::to_string(iid)}, {"who", name}});
    EXPECT_EQ(r, Json::parse(R"({"ok":true})"));
  }
  Browser b = named("张三");
  Json list = b.getJSON("/api/wishes");
  Json w = findWish(list["wishes"], iid);
  EXPECT_EQ(w["votes"], 2);
  // "voted" depends on the reading browser's name: true for a name that voted, and false for the
  // other name checked below.
  EXPECT_EQ(w["voted"], true);
  EXPECT_EQ(w["voters"].size(), 2u);
  EXPECT_NE(std::find(w["voters"].begin(), w["voters"].end(), "张三"), w["voters"].end());
  EXPECT_NE(std::find(w["voters"].begin(), w["voters"].end(), "王五"), w["voters"].end());

  Browser other = named("赵六");
  EXPECT_EQ(findWish(other.getJSON("/api/wishes")["wishes"], iid)["voted"], false);

  // The note as written: the name, then the sender in a hidden comment.
  auto issues = gl.Issues();
  ASSERT_EQ(issues.size(), 1u);
  bool seen = false;
  // If several notes match, seen keeps the result of the last one, and it must end with the hidden
  // comment's closer.
  for (const auto& n : issues[0].notes)
    if (hasPrefix(n.body, "+1 —— 王五\n<!-- 署名 王五 · IP 127.0.0.1 · 标识 ")) seen = hasSuffix(n.body, " -->");
  EXPECT_TRUE(seen);
  auto events = svc->store->CountEvents(0);
  // The count is 3 although the votes total 2, so the event store records every accepted vote,
  // including a repeat by the same name.
  EXPECT_EQ((*events)["vote"], 3);
}

// gl.Count("issues") counts list reads at the double, so each step shows whether the service
// answered from cache. After a read under another name, the first name misses again, so in this
// sequence only the latest name's list is served from cache.
TEST_F(WishAPI, ListCacheByName) {
  addWish("一", "a");
  Browser zhang = named("张三");
  Browser li = named("李四");
  struct Step {
    const char* what;
    const Browser* who;
    const char* path;
    bool cached;
  };
  const Step steps[] = {
      {"first read", &zhang, "/api/wishes", false},
      {"same name again", &zhang, "/api/wishes", true},
      {"refresh=1", &zhang, "/api/wishes?refresh=1", false},
      {"refresh= empty", &zhang, "/api/wishes?refresh=", true},
      {"other name", &li, "/api/wishes", false},
      {"first name again", &zhang, "/api/wishes", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    int before = gl.Count("issues");
    Json r = s.who->getJSON(s.path);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r.contains("cached"), s.cached);
    // An uncached read costs exactly one issues request, and a cached read costs none.
    EXPECT_EQ(gl.Count("issues") - before, s.cached ? 0 : 1);
  }
}

// After a vote, the next read is uncached and shows the new vote. A read after that is cached
// again, and filing a wish makes it stale once more.
TEST_F(WishAPI, WritesMarkTheCacheStale) {
  int64_t iid = addWish("一", "a");
  Browser zhang = named("张三");
  zhang.getJSON("/api/wishes");
  ASSERT_TRUE(zhang.getJSON("/api/wishes").contains("cached"));
  ASSERT_EQ(zhang.postJSON("/api/wish/vote", {{"iid", std::to_string(iid)}})["ok"], true);
  Json r = zhang.getJSON("/api/wishes");
  EXPECT_FALSE(r.contains("cached"));
  EXPECT_EQ(findWish(r["wishes"], iid)["votes"], 1);
  ASSERT_TRUE(zhang.getJSON("/api/wishes").contains("cached"));
  // This title shares nothing with "一", so the duplicate check does not refuse it before the cache
  // is tested.
  ASSERT_EQ(zhang.postJSON("/api/wish/new", {{"title", "完全不同的题目"}, {"want", "xyz"}})["ok"], true);
  EXPECT_FALSE(zhang.getJSON("/api/wishes").contains("cached"));
}

// A title that differs only in case and spacing is refused with the similar wish listed under
// "dup", and nothing reaches issue_new. The requester shown comes from addWish's body.
TEST_F(WishAPI, DuplicatesShownBeforeFiling) {
  int64_t old = addWish("PDF 转 Word", "把 PDF 转成可编辑的 Word");
  Browser b = named("张三");
  Json r = b.postJSON("/api/wish/new", {{"title", "pdf转word"}, {"want", "别的说法"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "已经有人提过类似的心愿");
  ASSERT_EQ(r["dup"].size(), 1u);
  EXPECT_EQ(r["dup"][0]["iid"], old);
  EXPECT_EQ(r["dup"][0]["requester"], "张三");
  EXPECT_EQ(gl.Count("issue_new"), 0);

  // The refusal cost no allowance: forced, it is filed at once.
  r = b.postJSON("/api/wish/new", {{"title", "pdf转word"}, {"want", "别的说法"}, {"force", "1"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(gl.Count("issue_new"), 1);
  // The next one within 20 s is refused by the cooldown.
  r = b.postJSON("/api/wish/new", {{"title", "另一个完全无关的东西"}, {"want", "q"}, {"force", "1"}});
  EXPECT_EQ(r["ok"], false);
  // The number of seconds left sits between the fixed prefix and suffix, so only the two ends are
  // compared.
  EXPECT_TRUE(hasPrefix(r["error"].get<std::string>(), "刚提交过，")) << r.dump();
  EXPECT_TRUE(hasSuffix(r["error"].get<std::string>(), " 秒后可以再提")) << r.dump();
  EXPECT_EQ(gl.Count("issue_new"), 1);
}

// ResetCounters zeroes the counts after one name has filled the cache. The zero afterwards shows
// that the filing compared against that list, even though the filer has no name at all.
TEST_F(WishAPI, DuplicateCheckUsesCachedListOfAnyName) {
  addWish("PDF 转 Word", "x");
  Browser li = named("李四");
  li.getJSON("/api/wishes");  // fills the cache
  gl.ResetCounters();
  Browser b = browser();
  Json r = b.postJSON("/api/wish/new", {{"title", "PDF转WORD"}, {"want", "y"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(gl.Count("issues"), 0);  // compared with the cached list, no new read
}

TEST_F(WishAPI, FailedDuplicateCheckDoesNotBlock) {
  addWish("PDF 转 Word", "x");
  // Every GET whose path contains "/issues?" now answers 500, so the duplicate check cannot read
  // the list. The identical title is still filed, because a failed check does not refuse.
  gl.AddFault({.method = "GET", .pattern = "/issues?", .status = 500, .body = "boom"});
  Browser b = browser();
  Json r = b.postJSON("/api/wish/new", {{"title", "PDF 转 Word"}, {"want", "y"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
}

TEST_F(WishAPI, LongFieldsCutOrKept) {
  std::string title;
  // There are 130 runes here, half ASCII and half three-byte characters, so cutting by runes to
  // 120 must never split a character.
  for (int i = 0; i < 130; i++) title += (i % 2 ? "题" : "a");
  std::string want;
  for (int i = 0; i < 4100; i++) want += "想";
  std::string why(10000, 'y');
  Browser b = named("张三");
  Json r = b.postJSON("/api/wish/new", {{"title", title}, {"want", want}, {"why", why}});
  // The dump is shortened to 300 characters so that a failure message does not print the long
  // fields.
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  auto issues = gl.Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, cutRunes(title, 120));
  auto sections = parseSections(issues[0].description);
  // The want is cut from 4100 runes to 4000, while the 10000-byte why is kept whole.
  EXPECT_EQ(runeCount(sections["想要什么"]), 4000u);
  EXPECT_EQ(sections["用来解决什么问题"], why);
}

TEST_F(WishAPI, Refusals) {
  int64_t iid = addWish("一", "a");
  Browser nameless = browser();
  struct Case {
    const char* what;
    const char* path;
    httplib::Params form;
    const char* error;
  };
  // An iid must be a positive whole number that fits. Signs beyond a single "+", fractions,
  // trailing letters and a 20-digit value all give the same error.
  const Case cases[] = {
      {"empty title", "/api/wish/new", {{"title", "  "}, {"want", "x"}}, "标题和「想要什么」还没填"},
      {"empty want", "/api/wish/new", {{"title", "x"}}, "标题和「想要什么」还没填"},
      {"iid abc", "/api/wish/vote", {{"iid", "abc"}, {"who", "王五"}}, "心愿编号不对"},
      {"iid 0", "/api/wish/vote", {{"iid", "0"}, {"who", "王五"}}, "心愿编号不对"},
      {"iid -3", "/api/wish/vote", {{"iid", "-3"}, {"who", "王五"}}, "心愿编号不对"},
      {"iid 1.5", "/api/wish/vote", {{"iid", "1.5"}, {"who", "王五"}}, "心愿编号不对"},
      {"iid huge", "/api/wish/vote", {{"iid", "99999999999999999999"}, {"who", "王五"}}, "心愿编号不对"},
      {"iid +-3", "/api/wish/vote", {{"iid", "+-3"}, {"who", "王五"}}, "心愿编号不对"},
      {"iid ++3", "/api/wish/vote", {{"iid", "++3"}, {"who", "王五"}}, "心愿编号不对"},
      {"iid 5x", "/api/wish/vote", {{"iid", "5x"}, {"who", "王五"}}, "心愿编号不对"},
      {"no name", "/api/wish/vote", {{"iid", std::to_string(iid)}, {"who", "   "}}, "先留个名字，赞同要记名"},
      // A leading "+" is a number all the same: the vote gets as far as the name.
      {"iid with +", "/api/wish/vote", {{"iid", "+" + std::to_string(iid)}, {"who", "   "}}, "先留个名字，赞同要记名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json r = nameless.postJSON(c.path, c.form);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error);
  }
  // Every refusal happens before anything is written to the double.
  EXPECT_EQ(gl.Count("note_new") + gl.Count("issue_new"), 0);

  // A GET on these POST-only paths gets a 405 with a plain-text body, so the raw response is
  // checked instead of decoding it.
  for (const char* path : {"/api/wish/new", "/api/wish/vote"}) {
    SCOPED_TRACE(path);
    auto r = nameless.get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->body, "只接受 POST\n");
  }
}

TEST_F(WishAPI, VoteWithWhoStoresTheName) {
  int64_t iid = addWish("一", "a");
  Browser b = browser();
  Json r = b.postJSON("/api/wish/vote", {{"iid", std::to_string(iid)}, {"who", "王五"}});
  EXPECT_EQ(r["ok"], true);
  // A vote that carries "who" also stores that name for the browser, as GET /api/me then shows.
  EXPECT_EQ(b.getJSON("/api/me")["me"], "王五");
  // A second vote 2 s within the first is refused, and no note is written.
  r = b.postJSON("/api/wish/vote", {{"iid", std::to_string(iid)}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(hasPrefix(r["error"].get<std::string>(), "刚提交过，")) << r.dump();
  EXPECT_TRUE(hasSuffix(r["error"].get<std::string>(), " 秒后可以再提")) << r.dump();
  // Only the first vote's note reached the double.
  EXPECT_EQ(gl.Count("note_new"), 1);
}

TEST_F(WishAPI, GitLabFailuresAnswerTheirText) {
  int64_t iid = addWish("一", "a");
  Browser b = named("张三");
  Json good = b.getJSON("/api/wishes?refresh=1");
  ASSERT_EQ(good["ok"], true);
  // After the fault, a refresh answers with GitLab's status and body in the error. A plain read
  // then still hits the cache, so the earlier list was kept.
  gl.AddFault({.method = "GET", .pattern = "/issues?", .status = 500, .body = "kaputt"});
  Json r = b.getJSON("/api/wishes?refresh=1");
  EXPECT_EQ(r, Json::parse(R"({"error":"GitLab 返回 500：kaputt","ok":false})"));
  // The failed read left the cache as it was.
  EXPECT_EQ(b.getJSON("/api/wishes")["cached"], true);
  // A 403 on writing a note becomes the token-scope message, not the generic status text.
  gl.AddFault({.method = "POST", .pattern = "/notes", .status = 403});
  r = b.postJSON("/api/wish/vote", {{"iid", std::to_string(iid)}});
  EXPECT_EQ(r["error"], "令牌权限不足（403）：这个接口需要 api 或 read_api 范围");
}

// Lines starting with "/" in the want, why and name are sent as visitor text. The double records
// any quick actions it runs, and the test expects that list to stay empty.
TEST_F(WishAPI, VisitorTextRunsNoQuickActions) {
  Browser b = browser();
  const std::string want = "/label ~开发中\n/close\n  /lock";
  const std::string why = "真的\r\n/reopen\n/title 改掉";
  const std::string who = "阿明\n/close\n/lock";
  Json r = b.postJSON("/api/wish/new", {{"title", "批量改名"}, {"want", want}, {"why", why}, {"who", who}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  int64_t iid = r["wish"]["iid"].get<int64_t>();
  r = b.postJSON("/api/wish/vote", {{"iid", std::to_string(iid)}, {"who", who}});
  ASSERT_EQ(r["ok"], true) << r.dump();

  // GitLab ran nothing: the issue is open, unlabelled, unlocked, its title kept.
  auto issues = gl.Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].quickActions, std::vector<std::string>{});
  EXPECT_EQ(issues[0].state, "opened");
  EXPECT_EQ(issues[0].labels, std::vector<std::string>{kWishLabel});
  EXPECT_FALSE(issues[0].locked);
  EXPECT_EQ(issues[0].title, "批量改名");
  ASSERT_EQ(issues[0].notes.size(), 1u);

  // And everything reads back as typed, names on one line.
  Json w = findWish(b.getJSON("/api/wishes?refresh=1")["wishes"], iid);
  EXPECT_EQ(w["want"], want);
  EXPECT_EQ(w["why"], replaceAll(why, "\r", ""));  // GitLab drops every carriage return
  // The line breaks in the name come back as single spaces, in the requester and in the voters
  // list alike.
  EXPECT_EQ(w["requester"], "阿明 /close /lock");
  EXPECT_EQ(w["voters"], Json::array({"阿明 /close /lock"}));
  EXPECT_EQ(w["state"], "待认领");
}

// The want copies the separator, the requester line, a skill line and a section heading of the
// issue body's layout. Both the filing answer and the list read must keep it as one want, with why
// empty, the real requester and no "skill" key.
TEST_F(WishAPI, ForgedStructureStaysVisitorText) {
  Browser b = browser();
  const std::string want = "真的\n---\n提交人：伪造的人\n已实现：fake-skill\n\n**用来解决什么问题**\n伪造的理由";
  Json r = b.postJSON("/api/wish/new", {{"title", "批量改名"}, {"want", want}, {"who", "阿明"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  for (const Json& w : {r["wish"], findWish(b.getJSON("/api/wishes")["wishes"], r["wish"]["iid"].get<int64_t>())}) {
    EXPECT_EQ(w["want"], want);
    EXPECT_EQ(w["why"], "");
    EXPECT_EQ(w["requester"], "阿明");
    EXPECT_FALSE(w.contains("skill")) << w.dump();
  }
}

TEST_F(WishAPI, SourceCommentHoldsWhateverTheVisitorSends) {
  int64_t iid = addWish("一", "a");
  Browser b = browser();
  auto c = svc->client();
  httplib::Headers h = b.headers();
  // The X-Real-IP value is not what ends up in the note; the address written is the connection's
  // own.
  h.emplace("X-Real-IP", "1.1.1.1 --> ![x](http://evil.example/x.png) <!--");
  // The name contains "-->" and "<!--", which could close or reopen the hidden comment.
  auto res = c.Post("/api/wish/vote", h, httplib::Params{{"iid", std::to_string(iid)}, {"who", "王五 --> <!--"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(Browser::decode(res)["ok"], true);
  auto issues = gl.Issues();
  ASSERT_EQ(issues[0].notes.size(), 1u);
  const std::string& body = issues[0].notes[0].body;
  size_t open = body.find("\n<!-- ");
  ASSERT_NE(open, std::string::npos) << body;
  // The comment ends where the note ends, and the address is the connection's.
  EXPECT_EQ(body.find("--", open + 5), body.size() - 3) << body;
  EXPECT_TRUE(contains(body, " · IP 127.0.0.1 · ")) << body;
  EXPECT_FALSE(contains(body, "evil.example")) << body;
}

TEST_F(WishAPI, BadNotesAndBodiesStillAnswer) {
  // The fixture data includes a 1 MiB want, 5000 bare "**" lines, a notes answer that is HTML, and
  // invalid UTF-8. The list must still answer with all four wishes.
  std::string mb(1 << 20, 'x');
  std::string stars;
  for (int i = 0; i < 5000; i++) stars += "**\n";
  int64_t big = addWish("大", mb,
                        {DoubleNote{.body = "+1 —— " + mb.substr(0, 1000), .authorName = "甲"},
                         DoubleNote{.body = mb, .authorName = "乙"}});
  DoubleIssue odd;
  odd.title = "星";
  odd.description = stars + "**想要什么**\n" + stars + "提交人：\n**";
  odd.labels = {kWishLabel};
  int64_t starIID = gl.AddIssue(odd);
  int64_t broken = addWish("坏", "b", {DoubleNote{.body = "+1", .authorName = "丙"}});
  // The broken wish's notes request answers 200 with HTML, so its vote count falls back to 0 and
  // the list does not fail.
  gl.AddFault({.method = "GET",
               .pattern = "/issues/" + std::to_string(broken) + "/notes",
               .status = 200,
               .body = "<html>not json</html>",
               .contentType = "text/html"});
  DoubleIssue bad;
  bad.title = "bad \xff utf8";
  bad.description = "**想要什么**\n\xfe\xff 坏字节\n\n---\n提交人：\xff";
  bad.labels = {kWishLabel};
  int64_t badIID = gl.AddIssue(bad);

  Browser b = browser();
  Json r = b.getJSON("/api/wishes");
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["wishes"].size(), 4u);
  Json w = findWish(r["wishes"], big);
  EXPECT_EQ(w["want"].get<std::string>().size(), mb.size());
  EXPECT_EQ(w["votes"], 1);  // the 1 MB note is not a vote
  Json s = findWish(r["wishes"], starIID);
  // The star-filled body has an empty requester line, and it reads back as an empty requester.
  EXPECT_EQ(s["requester"], "");
  EXPECT_EQ(findWish(r["wishes"], broken)["votes"], 0);
  Json u = findWish(r["wishes"], badIID);
  // Text with bad bytes still comes back with its valid part intact.
  EXPECT_TRUE(contains(u["want"].get<std::string>(), "坏字节"));
}

// The open wish labelled "开发中" comes first even though it is the oldest. Next come open wishes by
// votes, with the newer of two equal-vote wishes first in this data. The closed wish comes last
// despite its five votes.
TEST_F(WishAPI, OrderOfTheWall) {
  DoubleIssue done;
  done.title = "done";
  done.description = "x";
  done.state = "closed";
  done.labels = {kWishLabel, "开发中"};
  done.createdAt = "2025-01-05T00:00:00.000Z";
  for (int i = 0; i < 5; i++) done.notes.push_back({.body = "+1 —— 人" + std::to_string(i), .authorName = "a"});
  gl.AddIssue(done);
  auto vote5 = [] {
    std::vector<DoubleNote> v;
    for (int i = 0; i < 5; i++) v.push_back({.body = "+1 —— 人" + std::to_string(i), .authorName = "a"});
    return v;
  };
  addWish("old", "x", vote5(), "2025-01-01T00:00:00.000Z");
  DoubleIssue doing;
  doing.title = "doing";
  doing.description = "x";
  doing.labels = {kWishLabel, "开发中"};
  doing.createdAt = "2024-01-01T00:00:00.000Z";
  gl.AddIssue(doing);
  addWish("new", "x", vote5(), "2025-01-02T00:00:00.000Z");
  addWish("quiet", "x", {}, "2025-01-03T00:00:00.000Z");

  Json r = browser().getJSON("/api/wishes");
  std::vector<std::string> titles;
  for (const auto& w : r["wishes"]) titles.push_back(w["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"doing", "new", "old", "quiet", "done"}));
}

TEST_F(WishAPI, Me) {
  Browser wang = browser();
  Json r = wang.postJSON("/api/me", {{"who", "王五"}});
  Browser fresh = browser();
  auto raw = fresh.get("/api/me");
  ASSERT_TRUE(raw);
  // A browser with no name of its own gets "suggest", holding the name the other browser just set.
  // "wishOn" reports that the wall is open.
  EXPECT_EQ(raw->body, "{\"me\":\"\",\"project\":\"RDQ-Demo/skills\",\"suggest\":\"王五\",\"wishOn\":true}\n");
  r = fresh.postJSON("/api/me", {{"who", "  赵六  "}});
  EXPECT_EQ(r["me"], "赵六");
  // Once a browser has a name of its own, "suggest" is empty.
  EXPECT_EQ(r["suggest"], "");
  r = fresh.postJSON("/api/me", {{"who", "   "}});
  // A blank who leaves the stored name unchanged.
  EXPECT_EQ(r["me"], "赵六");
  // GET never changes the name.
  EXPECT_EQ(fresh.getJSON("/api/me?who=钱七")["me"], "赵六");

  std::string forty;
  for (int i = 0; i < 40; i++) forty += "名";
  r = fresh.postJSON("/api/me", {{"who", forty}});
  // 40 runes are cut to 32, and the stored user name matches what is returned.
  EXPECT_EQ(r["me"], cutRunes(forty, 32));
  EXPECT_EQ(svc->store->FindUser(fresh.uid)->Name, cutRunes(forty, 32));
  // A cut that leaves trailing space is trimmed again.
  std::string spaced = std::string(31, 'a') + " b";
  // 31 'a', a space and 'b' make 33 runes. The cut to 32 ends in the space, which is then trimmed,
  // leaving 31 'a'.
  EXPECT_EQ(fresh.postJSON("/api/me", {{"who", spaced}})["me"], std::string(31, 'a'));
}

// With an empty token and an address where the service's requests cannot connect, each wish
// endpoint answers the same closed error. /api/me still answers, reporting wishOn false and the
// project.
TEST(WishAPIClosed, EveryEndpointSaysClosed) {
  Config cfg;
  cfg.GitLab = {"http://127.0.0.1:9", "RDQ-Demo/skills", "", ""};
  TestService svc(cfg);
  Browser b{&svc};
  const char* want = R"({"error":"心愿墙暂时打不开","ok":false})";
  EXPECT_EQ(b.getJSON("/api/wishes"), Json::parse(want));
  EXPECT_EQ(b.postJSON("/api/wish/new", {{"title", "t"}, {"want", "w"}}), Json::parse(want));
  EXPECT_EQ(b.postJSON("/api/wish/vote", {{"iid", "1"}, {"who", "x"}}), Json::parse(want));
  // The method check comes first.
  auto r = b.get("/api/wish/vote");
  EXPECT_EQ(r->status, 405);
  Json me = b.getJSON("/api/me");
  EXPECT_EQ(me["wishOn"], false);
  EXPECT_EQ(me["project"], "RDQ-Demo/skills");
}

// Builds a minimal Wish for testing the duplicate functions directly, without the service.
Wish titled(int64_t iid, const std::string& title, const std::string& want = "") {
  Wish w;
  w.IID = iid;
  w.Title = title;
  w.Want = want;
  return w;
}

TEST(FindDuplicates, ThresholdAndTopThree) {
  // 21 distinct characters: 20 bigrams; the second shares 9 of them (score
  // 18/40 = 0.45 exactly), the third 8 (0.40).
  const std::string a = "abcdefghijklmnopqrstu";
  std::vector<Wish> list = {titled(1, "abcdefghij0123456789!"), titled(2, "abcdefghi@0123456789!")};
  // EXPECT_DOUBLE_EQ needs the score to be exactly the threshold. A score exactly at the threshold
  // is kept, and any lower one is dropped.
  EXPECT_DOUBLE_EQ(similar(a, list[0].Title), 0.45);
  EXPECT_LT(similar(a, list[1].Title), 0.45);
  auto d = findDuplicates(a, "", list);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].IID, 1);

  // Five related titles are cut down to the top three, sorted from most to least similar, and the
  // unrelated title is never among them. Since IID 2 ranks first, case and spacing do not lower
  // the score of "PDF 转 Word".
  std::vector<Wish> five = {titled(1, "PDF 转 Word 工具"),   titled(2, "PDF 转 Word"), titled(3, "pdf 转 word 批量"),
                            titled(4, "PDF 转 Word 工具箱"), titled(5, "PDF 转"),      titled(6, "无关")};
  d = findDuplicates("pdf转word", "", five);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].IID, 2);
  for (const auto& w : d) EXPECT_NE(w.IID, 6);
  for (size_t i = 1; i < d.size(); i++)
    EXPECT_GE(similar("pdf转word", d[i - 1].Title), similar("pdf转word", d[i].Title));
}

TEST(FindDuplicates, TitleWithWantCounts) {
  // The titles alone differ; title and want together match.
  std::vector<Wish> list = {titled(9, "转换", "把 PDF 文件转成 Word 文档")};
  // The two titles share no bigram, so a match can only come from comparing the title and want
  // together.
  EXPECT_EQ(similar("格式", "转换"), 0.0);
  EXPECT_EQ(findDuplicates("格式", "把PDF文件转成Word文档", list).size(), 1u);
  // Unrelated text in both fields gives no duplicates.
  EXPECT_TRUE(findDuplicates("x", "y", list).empty());
}

}  // namespace
