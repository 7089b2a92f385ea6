// Deliberate faults of everything the service leans on: GitLab failing in
// each way a real server or its proxy does, during a sync and during a
// download; the model gateway doing the same during the finder, the explainer
// and the advisor; and the database held locked by another connection. In
// every case the service keeps serving the last good catalog and no stored
// row is lost. (Single faults already covered elsewhere, such as a raw file
// answering 500 or a hanging tree listing, are not repeated here.)
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai.h"
#include "chat_double.h"
#include "gitlab_double.h"
#include "jsonio.h"
#include "loopback.h"
#include "testservice.h"
#include "text.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The whole program works in a temp directory of its own, so files a failed
// download leaves behind can be seen.
const std::string& gTempDir = privateTempDir();

// Polls until done() holds, for at most 20 s; whether it came to hold.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 400; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string skillMd(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n\nSteps for " + name + ".\n";
}

// A 32-byte visitor uid of our own, distinct per tag.
std::string uidOf(const std::string& tag) {
  std::string u = "fault-" + tag;
  u.resize(32, '0');
  return u;
}

httplib::Headers as(const std::string& uid) { return {{"Cookie", "tn_uid=" + uid}}; }

const char* const kGoodExplain =
    R"({"what":"把表格整理成周报","when":"每周五","need":"无特殊要求","how":"读表\n汇总\n成文","caveat":""})";

// What the store holds that a fault must not take away.
struct Rows {
  int stars = 0;
  int64_t events = 0;
  int explains = 0;
  int64_t users = 0;
  bool operator==(const Rows&) const = default;
};

void PrintTo(const Rows& r, std::ostream* os) {
  *os << "stars " << r.stars << ", events " << r.events << ", explains " << r.explains << ", users " << r.users;
}

// A GitLab double with two skills, a gateway double, and a service that has
// finished its first sync against them, with a star, a visit and a cached
// explanation stored.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gl.Start());
    gl.SetFile("team/cat/alpha/SKILL.md", skillMd("alpha", "整理周报表格，生成每周汇总"));
    gl.SetFile("team/cat/beta/SKILL.md", skillMd("beta", "检查代码提交信息的格式"));
    gl.SetCommits({{"", "张三", "2026-10-01T10:00:00.000+08:00", "alpha", {"team/cat/alpha/SKILL.md"}},
                   {"", "李四", "2026-09-01T10:00:00.000+08:00", "beta", {"team/cat/beta/SKILL.md"}}});
    start(gw.base());
  }

  void TearDown() override {
    gw.release();
    svc.reset();
    gl.Stop();
    aiLimits() = AILimits{};
    setAIClientSettings(defaultAIClientSettings());
    EXPECT_EQ(leftTempFiles(), std::vector<std::string>{});
  }

  // (Re)builds the service with the gateway at aiBase and stores the rows
  // every case checks afterwards.
  void start(const std::string& aiBase) {
    svc.reset();
    Config cfg;
    cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", "T", ""};
    cfg.AI = {aiBase, "", {"m1"}};
    svc = std::make_unique<TestService>(cfg);
    svc->server->timing.syncDeadline = 20s;
    // The cooldown limiter is process-wide: each service gets a new keeper.
    static int services = 0;
    keeper = uidOf("keeper-" + std::to_string(++services));
    svc->server->bootOnce();
    ASSERT_EQ(svc->server->status().Phase, "ready");
    ASSERT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));

    auto c = svc->client();
    auto star = c.Post("/api/star", as(keeper), "rel=team/cat/alpha", "application/x-www-form-urlencoded");
    ASSERT_TRUE(star);
    ASSERT_NE(star->body.find("\"on\":true"), std::string::npos) << star->body;
    ASSERT_TRUE(c.Get("/", as(keeper)));
    svc->store->PutExplain(explainKey("alpha"), "alpha", "m1", kGoodExplain);
    before = rows();
    ASSERT_EQ(before.stars, 1);
    ASSERT_EQ(before.explains, 1);
  }

  std::string explainKey(const std::string& name) {
    for (const auto& s : svc->server->index()->Skills)
      if (s->Name == name) return s->Name + "|" + s->mdHash;
    return "";
  }

  // The skill names "/api/index" answers with, in order, for one returning
  // reader (a visitor row of its own, counted in `before`).
  std::vector<std::string> served() {
    std::vector<std::string> names;
    auto r = svc->client().Get("/api/index", as(uidOf("reader")));
    if (!r || r->status != 200) return {"<no answer>"};
    auto j = parseOne(r->body);
    if (!j || !j->contains("index") || !(*j)["index"].contains("skills")) return {"<not an index>"};
    for (const auto& s : (*j)["index"]["skills"]) names.push_back(s.value("name", ""));
    return names;
  }

  Rows rows() {
    Rows r;
    for (const auto& [rel, n] : svc->store->StarCounts().value_or(std::map<std::string, int>{})) r.stars += n;
    for (const auto& [kind, n] : svc->store->CountEvents(0).value_or(std::map<std::string, int64_t>{})) r.events += n;
    r.explains = svc->store->CountExplains();
    r.users = svc->store->CountUsers().total;
    return r;
  }

  // The rows stored before the fault are all still there.
  void expectKept() {
    auto mine = svc->store->StarsOf(keeper);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(*mine, std::vector<std::string>{"team/cat/alpha"});
    EXPECT_TRUE(svc->store->GetExplain(explainKey("alpha")).has_value());
    EXPECT_TRUE(svc->store->FindUser(keeper).has_value());
  }

  GitLabDouble gl;
  ChatDouble gw;
  std::unique_ptr<TestService> svc;
  std::string keeper;
  Rows before;
};

// ---------------------------------------------------------------------------
// GitLab during a sync

TEST_F(Faults, SyncFailuresKeepServingTheLastGoodCatalog) {
  // A good sync would add gamma; none of the failing ones may.
  gl.SetFile("team/cat/gamma/SKILL.md", skillMd("gamma", "第三个技能"));
  const std::string rawGamma = "gamma%2FSKILL.md/raw";
  const std::string rateLimited = R"({"message":"429 Too Many Requests"})";

  struct Case {
    const char* what;
    DoubleFault fault;
    std::string wantPrefix;  // of the sync's error; empty: any error
    std::chrono::milliseconds deadline{20000};
  };
  const std::vector<Case> cases = {
      {"tree 500",
       {.pattern = "repository/tree", .status = 500, .body = R"({"message":"500 Internal Server Error"})"},
       "GitLab 返回 500："},
      {"token revoked between syncs",
       {.pattern = "/api/v4/", .status = 401, .body = R"({"message":"401 Unauthorized"})"},
       "GitLab 拒绝了令牌（401）：令牌无效或已过期"},
      {"tree 429 as plain text",
       {.pattern = "repository/tree", .status = 429, .body = "Retry later\n", .contentType = "text/plain"},
       "GitLab 返回 429：Retry later"},
      {"raw file 429",
       {.pattern = rawGamma, .status = 429, .body = rateLimited},
       "读取 team/cat/gamma/SKILL.md 失败：GitLab 返回 429："},
      {"tree cut off inside the JSON",
       {.pattern = "repository/tree", .status = 200, .body = R"([{"path":"team/cat/gamma/SKILL.md","type":)"},
       "GitLab 回应不是有效的 JSON："},
      {"tree as a proxy's login page",
       {.pattern = "repository/tree",
        .status = 200,
        .body = "<html><body>Sign in</body></html>",
        .contentType = "text/html"},
       "GitLab 回应不是有效的 JSON："},
      {"tree as an object",
       {.pattern = "repository/tree", .status = 200, .body = R"({"message":"ok"})"},
       "GitLab 回应格式不对：应为列表"},
      {"tree connection dropped mid-body", {.pattern = "repository/tree", .dropMidBody = true}, ""},
      {"raw file connection dropped mid-body",
       {.pattern = rawGamma, .dropMidBody = true},
       "读取 team/cat/gamma/SKILL.md 失败："},
      {"raw file hangs past the deadline",
       {.pattern = rawGamma, .delay = 30s},
       "读取 team/cat/gamma/SKILL.md 失败：",
       3000ms},
  };
  const fs::path cache = svc->tmp.path / "cache";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gl.ClearFaults();
    gl.AddFault(c.fault);
    svc->server->timing.syncDeadline = c.deadline;

    // Visitors keep reading the catalog while the sync runs and fails.
    auto sync = std::async(std::launch::async, [&] { return svc->server->sync(false); });
    while (sync.wait_for(0ms) != std::future_status::ready) {
      EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));
      std::this_thread::sleep_for(20ms);
    }
    Outcome r = sync.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(hasPrefix(r.msg(), c.wantPrefix)) << r.msg();

    EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));
    Status st = svc->server->status();
    EXPECT_EQ(st.Phase, "ready");
    EXPECT_EQ(st.Detail, "");
    EXPECT_EQ(st.Skills, 2);
    // The mirror on disk is the last good one, and no half-filled copy of it
    // is left beside it.
    EXPECT_TRUE(fs::exists(cache / "team/cat/alpha/SKILL.md"));
    EXPECT_FALSE(fs::exists(cache / "team/cat/gamma"));
    for (const auto& e : fs::directory_iterator(svc->tmp.path))
      EXPECT_FALSE(hasPrefix(e.path().filename().string(), "cache.")) << e.path();
    EXPECT_EQ(rows(), before);
  }
  expectKept();

  // Once GitLab behaves again, the next sync brings the new skill in.
  gl.ClearFaults();
  svc->server->timing.syncDeadline = 20s;
  ASSERT_TRUE(svc->server->sync(false).ok());
  EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  expectKept();
}

TEST_F(Faults, BrokenHistoryAnswersKeepTheBylines) {
  auto bylines = [&] {
    std::vector<int64_t> at;
    for (const auto& s : svc->server->index()->Skills) at.push_back(s->ModifiedAt);
    return at;
  };
  const std::vector<int64_t> good = bylines();
  ASSERT_GT(good[0], 0);
  struct Case {
    const char* what;
    DoubleFault fault;
  };
  const std::vector<Case> cases = {
      {"429 as plain text",
       {.pattern = "repository/commits", .status = 429, .body = "Retry later\n", .contentType = "text/plain"}},
      {"bad time stamp",
       {.pattern = "repository/commits", .status = 200, .body = R"([{"created_at":"yesterday","author_name":"x"}])"}},
      {"cut off inside the JSON", {.pattern = "repository/commits", .status = 200, .body = R"([{"created_at":)"}},
      {"connection dropped mid-body", {.pattern = "repository/commits", .dropMidBody = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gl.ClearFaults();
    gl.AddFault(c.fault);
    // The catalog itself arrives; only the history fails, and the previous
    // one stays in force.
    ASSERT_TRUE(svc->server->sync(false).ok());
    EXPECT_EQ(bylines(), good);
    EXPECT_TRUE(svc->server->status().HasHistory);
    EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));
  }
  expectKept();
}

// ---------------------------------------------------------------------------
// GitLab during a download

TEST_F(Faults, DownloadFailuresAnswer502AndKeepTheCatalog) {
  const char* const kFetchFailed = "这次没能取回技能文件，请再试一次\n";
  struct Case {
    const char* what;
    DoubleFault fault;
  };
  const std::vector<Case> cases = {
      {"token revoked", {.pattern = "archive.zip", .status = 401, .body = R"({"message":"401 Unauthorized"})"}},
      {"429 as plain text",
       {.pattern = "archive.zip", .status = 429, .body = "Retry later\n", .contentType = "text/plain"}},
      {"broken JSON with status 200",
       {.pattern = "archive.zip", .status = 200, .body = R"({"message":"500 Internal Server Error")"}},
  };
  int downloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gl.ClearFaults();
    gl.AddFault(c.fault);
    auto r = svc->client().Get("/dl/alpha.zip", as(keeper));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, kFetchFailed);
    downloads++;
    EXPECT_EQ(leftTempFiles(), std::vector<std::string>{});
    EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));
  }
  // A failed fetch still counts as a download; nothing else changed.
  Rows after = rows();
  EXPECT_EQ(after.events, before.events + downloads);
  after.events = before.events;
  EXPECT_EQ(after, before);
  expectKept();
}

TEST_F(Faults, HangingArchiveEndsWhenTheVisitorLeaves) {
  gl.AddFault({.pattern = "archive.zip", .delay = 60s});
  auto download = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", svc->port);
    c.set_read_timeout(2, 0);
    return static_cast<bool>(c.Get("/dl/alpha.zip", as(keeper)));
  });
  // The archive is being fetched into a temporary file...
  ASSERT_TRUE(eventually([] { return !leftTempFiles().empty(); }));
  // ...while the catalog is served as usual.
  EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_FALSE(download.get());  // the visitor gave up
  // The service notices the closed connection, stops the fetch and removes
  // its file long before the download's own deadline.
  EXPECT_TRUE(eventually([] { return leftTempFiles().empty(); }));
  EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));
  expectKept();
}

// ---------------------------------------------------------------------------
// The model gateway during ask, explain and advise

// A gateway whose connection breaks half-way through the answer body.
class DroppingGateway {
 public:
  DroppingGateway() {
    srv_.http.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      seen_++;
      const std::string head = R"({"choices":[{"message":{"role":"assistant","content":"{\"hits\":[)";
      res.set_content_provider(head.size() * 4, "application/json", [head](size_t, size_t, httplib::DataSink& sink) {
        sink.write(head.data(), head.size());
        return false;  // closes the connection with the body unfinished
      });
    });
    EXPECT_TRUE(srv_.Start());
  }
  ~DroppingGateway() { srv_.Stop(); }  // before seen_, which the handler counts in, goes
  std::string base() const { return srv_.URL("/v1"); }
  int seen() const { return seen_; }

 private:
  LoopbackServer srv_;
  std::atomic<int> seen_{0};
};

TEST_F(Faults, GatewayFailuresAnswerEveryAIRequestAndKeepTheCatalog) {
  using chat::Dialect;
  // Short limits, so a hanging gateway costs the test little.
  HttpSettings quick = defaultAIClientSettings();
  quick.totalTimeout = 2000ms;
  setAIClientSettings(quick);
  aiLimits().askRequest = aiLimits().explainRequest = aiLimits().adviseRequest = 2500ms;

  DroppingGateway dropping;
  struct Case {
    const char* what;
    ChatAnswer answer;
    bool drop = false;  // served by the dropping gateway instead
  };
  const std::vector<Case> cases = {
      {"500", chat::error(Dialect::OpenAI, 500, "The server had an error while processing your request.")},
      {"401", chat::error(Dialect::OpenAI, 401, "Incorrect API key provided: sk-****")},
      {"429", chat::error(Dialect::OpenAI, 429, "Rate limit reached for requests")},
      {"429 as plain text", {.status = 429, .contentType = "text/plain", .body = "Retry later\n"}},
      {"malformed JSON", chat::json(200, R"({"choices":[{"message":{"content":"{\"what\":)")},
      {"hang", chat::hang()},
      {"connection dropped mid-body", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.drop ? dropping.base() : gw.base());
    gw.script("m1", {c.answer});
    const size_t seenBefore = gw.seen().size();
    const int droppedBefore = dropping.seen();
    auto gatewaySaw = [&] {
      return c.drop ? static_cast<size_t>(dropping.seen() - droppedBefore) : gw.seen().size() - seenBefore;
    };
    const std::string uid = uidOf(std::string("ai-") + c.what);

    auto ask =
        std::async(std::launch::async, [&] { return svc->client().Get("/api/ask?q=%E5%91%A8%E6%8A%A5", as(uid)); });
    auto explain = std::async(std::launch::async, [&] { return svc->client().Get("/api/explain?name=beta", as(uid)); });
    auto advise = std::async(std::launch::async, [&] {
      return svc->client().Post("/api/advise", as(uid),
                                "flow=" + formEscape("每周五把各组的测试表格汇总成一页周报发给经理"),
                                "application/x-www-form-urlencoded");
    });
    // All three are with the gateway (or already answered) while the
    // catalog is read.
    EXPECT_TRUE(eventually([&] { return gatewaySaw() >= 3; }));
    EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));

    auto a = ask.get();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
    auto aj = parseOne(a->body);
    ASSERT_TRUE(aj) << a->body;
    // The finder falls back to the local ranking and names the failed model.
    EXPECT_EQ((*aj)["fallback"], true) << a->body;
    ASSERT_TRUE((*aj)["hits"].is_array()) << a->body;
    EXPECT_EQ((*aj)["hits"][0]["name"], "alpha") << a->body;
    ASSERT_EQ((*aj)["tried"].size(), 1u) << a->body;
    EXPECT_TRUE(hasPrefix((*aj)["tried"][0].get<std::string>(), "m1（")) << a->body;

    auto e = explain.get();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->status, 200);
    auto ej = parseOne(e->body);
    ASSERT_TRUE(ej) << e->body;
    EXPECT_EQ((*ej)["ok"], false) << e->body;
    EXPECT_FALSE((*ej)["error"].get<std::string>().empty()) << e->body;

    auto d = advise.get();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->status, 200);
    auto dj = parseOne(d->body);
    ASSERT_TRUE(dj) << d->body;
    EXPECT_EQ((*dj)["error"], "这次没能分析出来，稍后再试一次") << d->body;
    EXPECT_TRUE((*dj)["steps"].is_null()) << d->body;

    // Nothing stored was lost, no failed explanation was cached, and only the
    // finder's and the advisor's own events were added.
    EXPECT_FALSE(svc->store->GetExplain(explainKey("beta")).has_value());
    auto events = svc->store->CountEvents(0).value_or(std::map<std::string, int64_t>{});
    EXPECT_EQ(events["ask"], 1);
    EXPECT_EQ(events["advise"], 1);
    EXPECT_EQ(events["explain"], 0);
    Rows after = rows();
    EXPECT_EQ(after.events, before.events + 2);
    EXPECT_EQ(after.users, before.users + 1);
    after.events = before.events;
    after.users = before.users;
    EXPECT_EQ(after, before);
    expectKept();
  }
}

// ---------------------------------------------------------------------------
// The database locked by another connection

TEST_F(Faults, LockedDatabaseDelaysWritesWithoutLosingThem) {
  gw.script("m1", {chat::content(kGoodExplain)});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((svc->tmp.path / "t.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Another program (a backup, an administrator's sqlite3 shell) holds the
  // write lock for two seconds, well inside the busy timeout.
  auto holder = std::async(std::launch::async, [other] {
    std::this_thread::sleep_for(2s);
    return sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });

  const std::string uid = uidOf("locked");
  auto star = std::async(std::launch::async, [&] {
    return svc->client().Post("/api/star", as(uid), "rel=team/cat/beta", "application/x-www-form-urlencoded");
  });
  auto open = std::async(std::launch::async, [&] { return svc->client().Get("/api/skill?name=beta", as(uid)); });
  auto explain = std::async(std::launch::async, [&] { return svc->client().Get("/api/explain?name=beta", as(uid)); });
  auto visit = std::async(std::launch::async, [&] { return svc->client().Get("/", as(uidOf("locked-visitor"))); });

  auto s = star.get();
  ASSERT_TRUE(s);
  EXPECT_NE(s->body.find("\"ok\":true"), std::string::npos) << s->body;
  EXPECT_NE(s->body.find("\"on\":true"), std::string::npos) << s->body;
  auto o = open.get();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 200);
  auto e = explain.get();
  ASSERT_TRUE(e);
  EXPECT_NE(e->body.find("\"ok\":true"), std::string::npos) << e->body;
  auto v = visit.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(holder.get(), SQLITE_OK);
  sqlite3_close(other);

  // Every write waited for the lock and then landed.
  auto mine = svc->store->StarsOf(uid);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(*mine, std::vector<std::string>{"team/cat/beta"});
  EXPECT_TRUE(svc->store->GetExplain(explainKey("beta")).has_value());
  EXPECT_TRUE(svc->store->FindUser(uidOf("locked-visitor")).has_value());
  auto events = svc->store->CountEvents(0).value_or(std::map<std::string, int64_t>{});
  EXPECT_EQ(events["star"], 2);  // the keeper's and this one
  EXPECT_EQ(events["open"], 1);
  EXPECT_EQ(events["explain"], 1);
  EXPECT_EQ(events["visit"], 2);
  EXPECT_EQ(served(), (std::vector<std::string>{"alpha", "beta"}));
  expectKept();
}

}  // namespace
