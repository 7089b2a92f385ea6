// The admin key check, the admin page, statistics and roster editing over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gitlab_double.h"
#include "jsonio.h"
#include "people.h"
#include "testservice.h"
#include "text.h"
#include "webfiles.h"

namespace {

// The admin key for every test that sets one; KeyAndCookiePrecedence also tries its first five
// characters and the key with one character added, and both must fail.
const std::string kKey = "admin-key-0123";

// Builds a Cookie header holding tn_admin=v; an empty v still sends the header, with an empty
// value, which the tests use as "no cookie".
httplib::Headers cookie(const std::string& v) { return {{"Cookie", "tn_admin=" + v}}; }

// The tn_admin value the page hands out for the right key.
std::string issuedCookie(const TestService& svc) {
  auto c = svc.client();
  auto r = c.Get("/admin?k=" + kKey);
  // Any failure yields an empty string, which callers either assert against or pass on as an empty
  // cookie.
  if (!r || r->status != 200) return "";
  std::string sc = r->get_header_value("Set-Cookie");
  const std::string prefix = "tn_admin=";
  if (!hasPrefix(sc, prefix)) return "";
  // Takes the value between the prefix and the first ';': for "tn_admin=abc; Path=/" find(';') is
  // 12 and 12 - 9 gives length 3, so "abc"; without a ';' the length wraps to a huge value and
  // substr runs to the end.
  return sc.substr(prefix.size(), sc.find(';') - prefix.size());
}

// Default Config with only AdminKey set; an empty key leaves every admin route closed, as the next
// test checks.
Config withKey(const std::string& key) {
  Config cfg;
  cfg.AdminKey = key;
  return cfg;
}

// With no key configured no request passes, not even an empty k or an empty cookie, both of which
// would equal the empty key.
TEST(Admin, UnsetKeyClosesEverything) {
  TestService svc(withKey(""));
  auto c = svc.client();
  struct Case {
    std::string path;
    int status;
    const char* body;
  };
  // The page answers its own prompt text while the two API routes answer "forbidden\n", all as
  // plain UTF-8 text.
  const Case cases[] = {
      {"/admin", 403, "需要口令：/admin?k=…\n"},           {"/admin?k=x", 403, "需要口令：/admin?k=…\n"},
      {"/admin?k=", 403, "需要口令：/admin?k=…\n"},        {"/api/admin/stats?k=", 403, "forbidden\n"},
      {"/api/admin/stats?k=x", 403, "forbidden\n"},        {"/api/admin/people", 403, "forbidden\n"},
      {"/api/admin/people?sync=1&k=", 403, "forbidden\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path);
    auto r = c.Get(cs.path, cookie(""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(r->body, cs.body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // A POST that would add a roster entry is refused too, and the store gains no people rows.
  auto r = c.Post("/api/admin/people", httplib::Params{{"login", "a"}, {"name", "b"}});
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(svc.store->PeopleRows());
}

TEST(Admin, PageSetsDerivedCookie) {
  TestService svc(withKey(kKey));
  auto c = svc.client();
  auto r = c.Get("/admin?k=" + kKey);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  // The page body is the embedded admin.html, byte for byte.
  const WebFile* f = findWebFile("admin.html");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(r->body, std::string(reinterpret_cast<const char*>(f->data), f->size));

  std::string sc = r->get_header_value("Set-Cookie");
  // A second request with the same key; comparing its value with the first response's header shows
  // both responses carry the same cookie.
  std::string v = issuedCookie(svc);
  // Max-Age 604800 is 7 × 24 × 3600 seconds, one week; Path, HttpOnly and SameSite are checked as
  // part of the exact header text.
  EXPECT_EQ(sc, "tn_admin=" + v + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  // The cookie never carries the key itself.
  EXPECT_EQ(v.size(), 64u);
  EXPECT_FALSE(contains(sc, kKey));
  EXPECT_EQ(issuedCookie(svc), v);  // stable, so a cookie outlives a page load

  // A request carrying only the cookie is served and not handed a new one.
  r = c.Get("/admin", cookie(v));
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Set-Cookie"));
}

// A non-empty k is judged alone, so a wrong k fails despite a good cookie and a right k passes
// despite a junk cookie; an empty k falls back to the cookie, and neither credential is accepted
// in the other's place.
TEST(Admin, KeyAndCookiePrecedence) {
  TestService svc(withKey(kKey));
  std::string good = issuedCookie(svc);
  ASSERT_FALSE(good.empty());
  auto c = svc.client();
  struct Case {
    const char* what;
    std::string query;
    std::string cookie;
    int status;
  };
  const Case cases[] = {
      {"right key", "?k=" + kKey, "", 200},
      {"cookie only", "", good, 200},
      {"empty k, right cookie", "?k=", good, 200},
      {"wrong k beats right cookie", "?k=nope", good, 403},
      {"right k, wrong cookie", "?k=" + kKey, "junk", 200},
      {"prefix of the key", "?k=" + kKey.substr(0, 5), "", 403},
      {"key and more", "?k=" + kKey + "x", "", 403},
      {"raw key as cookie", "", kKey, 403},
      {"cookie value as k", "?k=" + good, "", 403},
      {"nothing", "", "", 403},
  };
  // n numbers the 30 requests (10 cases × 3 paths) so each gets its own 192.0.2.n address.
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // The page and both API routes must give the same status in every case.
    for (const char* path : {"/api/admin/stats", "/api/admin/people", "/admin"}) {
      SCOPED_TRACE(path);
      // Each request from an address of its own: wrong keys are limited per address.
      auto h = cookie(cs.cookie);
      h.emplace("X-Real-IP", "192.0.2." + std::to_string(++n));
      auto r = c.Get(std::string(path) + cs.query, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, cs.status);
    }
  }
}

TEST(Admin, WrongKeysFromOneAddressAreLimited) {
  TestService svc(withKey(kKey));
  std::string good = issuedCookie(svc);
  auto c = svc.client();
  // Adds X-Real-IP to the given headers; every request comes from loopback, so the tests depend on
  // the service counting by this header.
  auto from = [](const std::string& ip, httplib::Headers h = {}) {
    h.emplace("X-Real-IP", ip);
    return h;
  };
  // The right key never counts, however often it comes.
  for (int i = 0; i < 20; i++) {
    // Forty right-key and cookie requests from one address, all 200, leave room for exactly the
    // five guesses that follow.
    ASSERT_EQ(c.Get("/api/admin/stats?k=" + kKey, from("198.51.100.1"))->status, 200);
    ASSERT_EQ(c.Get("/api/admin/stats", from("198.51.100.1", cookie(good)))->status, 200);
  }
  // Five wrong keys a minute are answered as wrong; then the address waits,
  // whatever it sends, on every admin route.
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(c.Get("/api/admin/stats?k=guess" + std::to_string(i), from("198.51.100.1"))->status, 403);
  // After the fifth wrong key even the right key on the people route gets 429, so the limit is
  // checked before the key.
  const std::vector<std::string> paths = {"/api/admin/stats?k=guess", "/admin?k=guess", "/api/admin/people?k=" + kKey};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto r = c.Get(path, from("198.51.100.1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    // Retry-After must be 1 to 61 seconds, and the body must quote the same number.
    int wait = std::atoi(r->get_header_value("Retry-After").c_str());
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 61);
    EXPECT_EQ(r->body, "口令错误次数太多，" + std::to_string(wait) + " 秒后再试\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // Other addresses, and requests without any key, are not affected.
  EXPECT_EQ(c.Get("/api/admin/stats?k=" + kKey, from("198.51.100.2"))->status, 200);
  // A wrong key from a second address is a plain 403, so counts are kept per address.
  EXPECT_EQ(c.Get("/api/admin/stats?k=guess", from("198.51.100.2"))->status, 403);
  EXPECT_EQ(c.Get("/admin", from("198.51.100.1"))->status, 403);
}

// Twenty threads guess at once from one address: exactly 5 may be compared and answered 403 and
// the other 15 get 429, so concurrent requests cannot push past the limit.
TEST(Admin, ConcurrentGuessesGetNoMoreComparisons) {
  TestService svc(withKey(kKey));
  std::atomic<int> refused{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; i++) {
    // i is captured by value so each thread sends its own guess; a failed request lands in neither
    // counter and breaks the totals.
    threads.emplace_back([&, i] {
      auto c = svc.client();
      auto r = c.Get("/api/admin/stats?k=guess" + std::to_string(i), {{"X-Real-IP", "198.51.100.9"}});
      if (r && r->status == 429) refused++;
      if (r && r->status == 403) wrong++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 5);
  EXPECT_EQ(refused.load(), 15);
}

TEST(Admin, StatsOfEmptyDatabase) {
  TestService svc(withKey(kKey));
  auto c = svc.client();
  auto r = c.Get("/api/admin/stats?k=" + kKey);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto j = parseOne(r->body);
  ASSERT_TRUE(j);
  // uptime varies between runs, so it is checked as a non-negative integer and then zeroed before
  // the whole object is compared.
  ASSERT_TRUE((*j)["uptime"].is_number_integer());
  EXPECT_GE((*j)["uptime"].get<int64_t>(), 0);
  (*j)["uptime"] = 0;
  // On an empty database maps encode as {} and lists as null, with keys in alphabetical order.
  EXPECT_EQ(encodeJSON(*j), R"({"events":{},"explains":0,"list":null,"loads":null,"opens":null,"stars":{},"uptime":0,)"
                            R"("users":{"active7":0,"named":0,"total":0}})");
}

// Worked figures: two Touch calls give total 2 and active7 2, one SetName gives named 1; t/c/pdf
// is opened twice by u1 and once by u2, so n is 3 and people 2; events count by kind; one star and
// one cached explanation.
TEST(Admin, StatsFigures) {
  TestService svc(withKey(kKey));
  Store& st = *svc.store;
  st.Touch("u1", "10.0.0.1");
  st.Touch("u2", "10.0.0.2");
  st.SetName("u1", "张三");
  for (const char* uid : {"u1", "u2"}) st.Log(uid, "", "open", "t/c/pdf");
  st.Log("u1", "", "open", "t/c/pdf");
  st.Log("u1", "", "download", "t/c/zip");
  st.Log("u1", "", "visit", "");
  st.ToggleStar("u1", "t/c/pdf");
  st.PutExplain("pdf|h", "pdf", "m", "{}");

  auto c = svc.client();
  // Authenticates with the issued cookie alone.
  auto r = c.Get("/api/admin/stats", cookie(issuedCookie(svc)));
  ASSERT_EQ(r->status, 200);
  Json j = *parseOne(r->body);
  EXPECT_EQ(j["users"], Json::parse(R"({"active7":2,"named":1,"total":2})"));
  EXPECT_EQ(j["events"], Json::parse(R"({"download":1,"open":3,"visit":1})"));
  EXPECT_EQ(j["opens"], Json::parse(R"([{"target":"t/c/pdf","n":3,"people":2}])"));
  EXPECT_EQ(j["loads"], Json::parse(R"([{"target":"t/c/zip","n":1,"people":1}])"));
  EXPECT_EQ(j["stars"], Json::parse(R"({"t/c/pdf":1})"));
  EXPECT_EQ(j["explains"], 1);
  // One list entry per touched user, each carrying the last address seen.
  ASSERT_EQ(j["list"].size(), 2u);
  EXPECT_TRUE(j["list"][0].contains("lastIP"));
}

// Each test gets a GitLab double, a service configured against it with project RDQ-Demo/skills and
// token "T", and a client for that service.
class AdminPeople : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gl.Start().ok());
    Config cfg = withKey(kKey);
    cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", "T", ""};
    svc = std::make_unique<TestService>(cfg);
    c = std::make_unique<httplib::Client>(svc->client());
  }
  void TearDown() override {
    c.reset();
    svc.reset();
    // Empties the roster that displayName reads, so names set in one test do not show in the next;
    // client and service are dropped first.
    replaceRoster({});
  }
  // Posts with the right key; a missing or non-200 answer fails the test and an empty Json is
  // returned.
  Json post(const httplib::Params& form) {
    auto r = c->Post("/api/admin/people?k=" + kKey, form);
    EXPECT_TRUE(r && r->status == 200);
    return r ? *parseOne(r->body) : Json();
  }
  Json get(const std::string& query) {
    auto r = c->Get("/api/admin/people?k=" + kKey + query);
    EXPECT_TRUE(r && r->status == 200);
    return r ? *parseOne(r->body) : Json();
  }
  GitLabDouble gl;
  std::unique_ptr<TestService> svc;
  std::unique_ptr<httplib::Client> c;
};

TEST_F(AdminPeople, OverrideThenRefreshKeepsIt) {
  EXPECT_EQ(get(""), Json::parse(R"({"people":null})"));
  // The login is trimmed and lower-cased, " Zhang.San " becoming zhang.san, and displayName finds
  // it without a restart.
  EXPECT_EQ(post({{"login", " Zhang.San "}, {"name", "张三"}}), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(displayName("zhang.san"), "张三");  // roster reloaded at once
  // A second post for the same login replaces the name.
  EXPECT_EQ(post({{"login", "zhang.san"}, {"name", "张三丰"}}), Json::parse(R"({"ok":true})"));

  gl.SetMembers({{"zhang.san", "章散"}, {"li.si", "李四"}}, {});
  // The sync reads two members, one of them already overridden, and reports updated 1.
  EXPECT_EQ(get("&sync=1"), Json::parse(R"({"ok":true,"updated":1})"));

  // The list is ordered by login, li.si before zhang.san, and the override keeps its name and
  // source through the sync.
  Json list = get("")["people"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["login"], "li.si");
  EXPECT_EQ(list[0]["source"], "gitlab");
  EXPECT_EQ(list[1]["login"], "zhang.san");
  EXPECT_EQ(list[1]["name"], "张三丰");
  EXPECT_EQ(list[1]["source"], "override");
  // Look-up ignores letter case.
  EXPECT_EQ(displayName("Zhang.San"), "张三丰");
}

TEST_F(AdminPeople, FieldsFromQueryToo) {
  // Login and name are read from the query string when the body is empty; the name is
  // percent-encoded UTF-8.
  auto r = c->Post("/api/admin/people?k=" + kKey + "&login=wang.wu&name=%E7%8E%8B%E4%BA%94", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(*parseOne(r->body), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(get("")["people"][0]["name"], "王五");
}

TEST_F(AdminPeople, BothFieldsNeeded) {
  // A missing field, a white-space login or an empty form all get the same message, and nothing is
  // stored.
  const httplib::Params cases[] = {{{"login", "only"}}, {{"name", "名"}}, {{"login", "  "}, {"name", "名"}}, {}};
  for (const auto& form : cases) {
    EXPECT_EQ(post(form), Json::parse(R"({"error":"登录名和真名都要填","ok":false})"));
  }
  EXPECT_EQ(get(""), Json::parse(R"({"people":null})"));
}

TEST_F(AdminPeople, FailedRefreshAnswersItsError) {
  // The double answers requests matching "members" with 500; the error text must carry that
  // status.
  gl.AddFault({.pattern = "members", .status = 500, .body = "down"});
  Json r = get("&sync=1");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(contains(r["error"].get<std::string>(), "500")) << r.dump();
}

// Without GitLab configured a sync succeeds and updates nothing; the body is checked byte for
// byte, trailing newline included.
TEST(AdminPeopleNoGitLab, SyncCountsZero) {
  TestService svc(withKey(kKey));
  auto c = svc.client();
  auto r = c.Get("/api/admin/people?sync=1&k=" + kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"updated\":0}\n");
}

}  // namespace
