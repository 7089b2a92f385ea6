// The AI endpoints over loopback: a real service with a temporary store and a
// published index, a gateway double, and a real HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "ai.h"
#include "chat_double.h"
#include "gitlab_double.h"
#include "jsonio.h"
#include "logging.h"
#include "testservice.h"
#include "text.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Two SKILL.md bodies, each with name and description front matter, published under different team
// directories. The ask tests expect the system prompt to list both, one line each, as name |
// directory | description.
const char* const kPdfSkill =
    "---\nname: pdf-tools\ndescription: 合并、拆分 PDF 文件\n---\n# PDF\n\n用 qpdf 合并多个 PDF。\n";
const char* const kCanSkill =
    "---\nname: can-log\ndescription: 解析台架 CAN 日志\n---\n# CAN\n\n读取 blf 文件，输出信号曲线。\n";

// Canned model replies. kGoodExplain leaves caveat empty. kGoodAdvice spells exists as
// "PDF-Tools", and AdviseFlowLength expects the answer to carry "pdf-tools", the published name.
const std::string kGoodHits = R"({"hits":[{"name":"pdf-tools","score":"高","reason":"合并 PDF"}]})";
const std::string kGoodExplain =
    R"({"what":"合并 PDF","when":"要合并时","need":"无特殊要求","how":"一\n二","caveat":""})";
const std::string kGoodAdvice =
    R"({"summary":"日报","steps":[{"step":"汇总","title":"日报汇总","what":"写日报","gain":"省半小时","exists":"PDF-Tools","effort":"好做"}]})";

// A fresh visitor id per call, so the process-wide cooldowns never carry over.
std::string freshUID() {
  // Seeded once and shared by every call, so ids from the same process do not repeat a sequence.
  // Each of the 32 hex digits is rng() % 16.
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; i++) out += hex[rng() % 16];
  return out;
}

// Counts pieces, not bytes: repeatText("流", 3000) is 3000 characters but 9000 UTF-8 bytes, which
// matters to the advise length limits.
std::string repeatText(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += piece;
  return out;
}

// The visitor is known only by the tn_uid cookie. Cooldowns follow that value, so reusing a uid is
// how a test hits a cooldown.
httplib::Headers as(const std::string& uid) { return {{"Cookie", "tn_uid=" + uid}}; }

// A body that does not parse gives a null Json, so field checks fail instead of throwing. r is
// dereferenced unchecked, so callers must already hold a response.
Json body(const httplib::Result& r) {
  auto j = parseOne(r->body);
  return j ? *j : Json();
}

// A failed CountEvents query and a kind with no rows both give 0.
int64_t events(Store& st, const std::string& kind) {
  auto m = st.CountEvents(0);
  if (!m) return 0;
  auto it = m->find(kind);
  return it == m->end() ? 0 : it->second;
}

// Each test gets a fresh gateway double and a TestService pointed at it, with two skills already
// published. gw is declared before svc, so it is built first and destroyed after the service.
class AIAPITest : public ::testing::Test {
 protected:
  // The model list must be known before SetUp copies it into the config. AIOffTest passes an empty
  // list to run the service with no models.
  explicit AIAPITest(std::vector<std::string> models = {"m1", "m2"}) : models_(std::move(models)) {}

  // Runs after construction, so gw.base() already names the double when the config is filled in.
  void SetUp() override {
    Config cfg;
    cfg.AI.BaseURL = gw.base();
    cfg.AI.Models = models_;
    svc = std::make_unique<TestService>(cfg);
    ASSERT_TRUE(svc->store);
    svc->addSkill("底盘/工具/pdf-tools", kPdfSkill);
    svc->addSkill("底盘/测试/can-log", kCanSkill);
    // Added skills become visible to the endpoints only once publish builds the index. Tests that
    // add skills later call it again.
    svc->publish();
  }

  httplib::Result get(const std::string& path, const std::string& uid) { return svc->client().Get(path, as(uid)); }

  ChatDouble gw;
  std::unique_ptr<TestService> svc;
  std::vector<std::string> models_;
};

class AIOffTest : public AIAPITest {
 protected:
  AIOffTest() : AIAPITest({}) {}
};

// ---------------------------------------------------------------------------
// /api/ask

TEST_F(AIAPITest, AskEmptyQuestion) {
  // A missing q, an empty q and a whitespace-only q all get the same empty answer. None of them
  // records an event, calls the gateway or spends the visitor's cooldown.
  const std::string uid = freshUID();
  for (const char* path : {"/api/ask", "/api/ask?q=", "/api/ask?q=%20%E3%80%80%0A"}) {
    SCOPED_TRACE(path);
    auto r = get(path, uid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Exact text, including field order and the trailing newline.
    EXPECT_EQ(r->body, "{\"hits\":null,\"model\":\"\",\"fallback\":false,\"tried\":null,\"elapsed\":\"\"}\n");
  }
  EXPECT_EQ(events(*svc->store, "ask"), 0);
  EXPECT_TRUE(gw.seen().empty());
  // No cooldown was spent: a real question right after passes.
  gw.script("m1", {chat::content(kGoodHits)});
  auto r = get("/api/ask?q=PDF", uid);
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r)["model"], "m1");
}

// m1 answers with a proxy error page. It is noted in tried as a parse failure, and m2 is asked
// next. m2's reply is wrapped in a json code fence and is still accepted. fallback stays false
// because a model did answer.
TEST_F(AIAPITest, AskThroughTheGateway) {
  gw.script("m1", {chat::nginx(502)});
  gw.script("m2", {chat::content("```json\n" + kGoodHits + "\n```")});
  auto r = get("/api/ask?q=%20%E5%90%88%E5%B9%B6%20PDF%20", freshUID());  // " 合并 PDF "
  ASSERT_TRUE(r);
  Json j = body(r);
  EXPECT_EQ(j["model"], "m2");
  EXPECT_EQ(j["fallback"], false);
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["hits"][0]["name"], "pdf-tools");
  ASSERT_EQ(j["tried"].size(), 1u);
  EXPECT_TRUE(hasPrefix(j["tried"][0].get<std::string>(), "m1（响应解析失败: "));
  EXPECT_FALSE(j.contains("error"));
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  // seen[1] is the request to m2. The question arrives trimmed of its surrounding spaces.
  EXPECT_EQ(seen[1].user, "合并 PDF");
  // The skill list ends the system prompt, in published order, with each skill's directory shown
  // without its own name.
  EXPECT_TRUE(hasSuffix(seen[1].system,
                        "【技能清单】\npdf-tools | 底盘/工具 | 合并、拆分 PDF 文件\n"
                        "can-log | 底盘/测试 | 解析台架 CAN 日志\n"))
      << seen[1].system;
  // One event per answered question, however many models were tried.
  EXPECT_EQ(events(*svc->store, "ask"), 1);
  // The event carries no target: the question is not stored.
  EXPECT_FALSE(svc->store->TopTargets("ask", 0, 10).has_value());
}

// A second ask from the same uid inside the cooldown is refused with an error and empty fields. It
// records no event and makes no gateway call.
TEST_F(AIAPITest, AskCooldown) {
  const std::string uid = freshUID();
  gw.script("m1", {chat::content(kGoodHits)});
  ASSERT_EQ(body(get("/api/ask?q=PDF", uid))["model"], "m1");
  auto r = get("/api/ask?q=PDF", uid);
  ASSERT_TRUE(r);
  Json j = body(r);
  EXPECT_TRUE(hasPrefix(j["error"].get<std::string>(), "刚提交过，")) << r->body;
  EXPECT_EQ(j["hits"], nullptr);
  EXPECT_EQ(j["tried"], nullptr);
  EXPECT_EQ(j["model"], "");
  EXPECT_EQ(j["elapsed"], "");
  EXPECT_EQ(events(*svc->store, "ask"), 1);
  EXPECT_EQ(gw.seen().size(), 1u);
  // Another visitor is not held back.
  EXPECT_FALSE(body(get("/api/ask?q=PDF", freshUID())).contains("error"));
}

// With no models, ranking is local: fallback is true, model is empty, and lowercase "pdf" still
// finds pdf-tools with score 高. The event is counted anyway.
TEST_F(AIOffTest, AskRanksLocally) {
  auto r = get("/api/ask?q=pdf", freshUID());
  ASSERT_TRUE(r);
  Json j = body(r);
  EXPECT_EQ(j["fallback"], true);
  EXPECT_EQ(j["model"], "");
  EXPECT_EQ(j["tried"], nullptr);
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["hits"][0]["name"], "pdf-tools");
  EXPECT_EQ(j["hits"][0]["score"], "高");
  EXPECT_EQ(events(*svc->store, "ask"), 1);
}

TEST_F(AIAPITest, AskWithAwkwardInput) {
  gw.script("m1", {chat::content(kGoodHits)});
  struct Case {
    const char* name;
    std::string query;
    int status;
  };
  // A 7000-character query is served normally. A one-megabyte query is rejected by the HTTP
  // listener with 414 before the handler runs.
  const Case cases[] = {
      {"invalid UTF-8", "%FF%FEpdf%C3", 200},
      {"control characters", "%01%07%1B%5B2Jpdf%00x", 200},
      {"a long question", std::string(7000, 'p'), 200},
      {"one megabyte", std::string(1 << 20, 'q'), 414},  // the listener refuses such a request line
  };
  // Each case uses a fresh uid, so no case is refused by the cooldown left by the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/api/ask?q=" + c.query, freshUID());
    // The listener may also hang up on an oversized request line before answering.
    if (!r && c.status != 200) continue;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Only accepted requests go on to check the answer and what was sent upstream.
    if (c.status != 200) continue;
    auto j = parseOne(r->body);
    ASSERT_TRUE(j.has_value()) << "not valid JSON: " << r->body.substr(0, 200);
    EXPECT_EQ((*j)["model"], "m1");
    // What went to the gateway is valid JSON text, whatever came in.
    auto sent = parseOne(gw.seen().back().body);
    ASSERT_TRUE(sent.has_value());
  }
  // The service is still there.
  auto r = get("/api/aistatus", freshUID());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// ---------------------------------------------------------------------------
// /api/explain

TEST_F(AIAPITest, ExplainUnknownSkill) {
  // An unknown name, a name with a leading space (not trimmed, unlike the ask question) and a
  // missing name all give the same plain-text 404. None reaches the gateway.
  for (const char* path : {"/api/explain?name=nope", "/api/explain?name=%20pdf-tools", "/api/explain"}) {
    SCOPED_TRACE(path);
    auto r = get(path, freshUID());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "not found\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(gw.seen().empty());
}

// m1 fails with a 500, so the stored entry records m2 as its model. A fresh answer's JSON starts
// with the explain object and has no cached key.
TEST_F(AIAPITest, ExplainGeneratesThenServesTheCache) {
  const std::string uid = freshUID();
  gw.script("m1", {chat::error(chat::Dialect::OpenAI, 500, "busy")});
  gw.script("m2", {chat::content(kGoodExplain)});
  auto first = get("/api/explain?name=pdf-tools", uid);
  ASSERT_TRUE(first);
  Json j1 = body(first);
  EXPECT_EQ(j1["ok"], true);
  EXPECT_FALSE(j1.contains("cached"));
  EXPECT_EQ(j1["explain"]["name"], "pdf-tools");
  EXPECT_EQ(j1["explain"]["model"], "m2");
  EXPECT_EQ(j1["explain"]["what"], "合并 PDF");
  EXPECT_EQ(j1["explain"]["thin"], true);
  EXPECT_TRUE(hasPrefix(first->body, "{\"explain\":{\"name\":\"pdf-tools\",\"what\":")) << first->body;
  // The prompt starts with the skill name, then its directory segments joined by " / ", then the
  // raw SKILL.md text.
  EXPECT_EQ(gw.seen()[1].user.substr(0, std::string("技能名称：pdf-tools\n所属：底盘 / 工具\n\n说明书原文：\n").size()),
            "技能名称：pdf-tools\n所属：底盘 / 工具\n\n说明书原文：\n");
  EXPECT_EQ(events(*svc->store, "explain"), 1);
  // The explain event's target is the full path, name included.
  auto targets = svc->store->TopTargets("explain", 0, 10);
  ASSERT_TRUE(targets && targets->size() == 1);
  EXPECT_EQ((*targets)[0].Target, "底盘/工具/pdf-tools");

  // Right away and from the same visitor: no cooldown, no event, no gateway.
  auto second = get("/api/explain?name=pdf-tools", uid);
  ASSERT_TRUE(second);
  Json j2 = body(second);
  EXPECT_EQ(j2["ok"], true);
  EXPECT_EQ(j2["cached"], true);
  EXPECT_EQ(j2["explain"], j1["explain"]);
  EXPECT_TRUE(hasPrefix(second->body, "{\"cached\":true,\"explain\":{")) << second->body;
  EXPECT_EQ(events(*svc->store, "explain"), 1);
  EXPECT_EQ(gw.seen().size(), 2u);
  // aistatus reports one stored explanation.
  EXPECT_EQ(body(get("/api/aistatus", uid))["cached"], 1);
}

// Another team's skill of the same name is explained when the request names
// its path; a path that leads nowhere is not found.
TEST_F(AIAPITest, ExplainThePathNamed) {
  // A second pdf-tools under another team directory.
  svc->addSkill("body/tools/pdf-tools", "---\nname: pdf-tools\ndescription: 拆分 PDF\n---\n用 pdftk 拆分。\n");
  svc->publish();
  // rel must name a published skill. A rel leading nowhere is a 404 even though the name exists,
  // and the gateway is never called.
  auto missing = get("/api/explain?name=pdf-tools&rel=body/tools/nope", freshUID());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(gw.seen().empty());

  gw.script("m1", {chat::content(kGoodExplain)});
  // With rel naming the body/tools copy, the prompt and the event target both follow that path.
  auto r = get("/api/explain?name=pdf-tools&rel=body/tools/pdf-tools", freshUID());
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r)["ok"], true) << r->body;
  ASSERT_EQ(gw.seen().size(), 1u);
  EXPECT_TRUE(hasPrefix(gw.seen()[0].user, "技能名称：pdf-tools\n所属：body / tools\n")) << gw.seen()[0].user;
  auto targets = svc->store->TopTargets("explain", 0, 10);
  ASSERT_TRUE(targets && targets->size() == 1);
  EXPECT_EQ((*targets)[0].Target, "body/tools/pdf-tools");
}

// again asks for regeneration. Under cooldown the request is refused, yet the stored entry is
// already gone afterwards, so aistatus reports 0.
TEST_F(AIAPITest, ExplainAgainUnderCooldownLosesTheEntry) {
  const std::string uid = freshUID();
  gw.script("m1", {chat::content(kGoodExplain)});
  ASSERT_EQ(body(get("/api/explain?name=pdf-tools", uid))["ok"], true);
  auto r = get("/api/explain?name=pdf-tools&again=1", uid);
  ASSERT_TRUE(r);
  Json j = body(r);
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(hasPrefix(j["error"].get<std::string>(), "刚提交过，")) << r->body;
  EXPECT_EQ(body(get("/api/aistatus", uid))["cached"], 0);
  // Another visitor regenerates it.
  auto again = get("/api/explain?name=pdf-tools&again=yes", freshUID());
  Json ja = body(again);
  EXPECT_EQ(ja["ok"], true);
  EXPECT_FALSE(ja.contains("cached"));
  EXPECT_EQ(gw.seen().size(), 2u);
  EXPECT_EQ(body(get("/api/aistatus", uid))["cached"], 1);
}

TEST_F(AIAPITest, ExplainFailuresAreNotStored) {
  // m1 replies with plain text and m2 with a blank what. The visitor sees the last failure, no
  // event is recorded and nothing is stored.
  gw.script("m1", {chat::content("说明如下")});
  gw.script("m2", {chat::content(R"({"what":"  "})")});
  auto r = get("/api/explain?name=can-log", freshUID());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"error\":\"返回内容为空\",\"ok\":false}\n");
  EXPECT_EQ(events(*svc->store, "explain"), 0);
  EXPECT_EQ(svc->store->CountExplains(), 0);
}

TEST_F(AIAPITest, ExplainNewContentGetsANewEntry) {
  gw.script("m1", {chat::content(kGoodExplain)});
  ASSERT_EQ(body(get("/api/explain?name=pdf-tools", freshUID()))["ok"], true);
  // The same path with changed content is published. The next explain misses the cache and
  // generates again, and the old entry stays, so two are counted.
  svc->addSkill("底盘/工具/pdf-tools", std::string(kPdfSkill) + "\n新增一段说明。\n");
  svc->publish();
  auto r = get("/api/explain?name=pdf-tools", freshUID());
  Json j = body(r);
  EXPECT_EQ(j["ok"], true);
  EXPECT_FALSE(j.contains("cached"));
  EXPECT_EQ(gw.seen().size(), 2u);
  EXPECT_EQ(body(get("/api/aistatus", freshUID()))["cached"], 2);
}

// Skills mirrored from GitLab carry no directory hash, so the cache is keyed
// by the SKILL.md's own content.
TEST(ExplainCache, MirroredSkillMissesOnceItsSkillMdChanges) {
  // The double serves one SKILL.md with one commit that adds it. The service boots from it instead
  // of from the local store.
  GitLabDouble gl;
  ASSERT_TRUE(gl.Start().ok());
  const std::string path = "底盘/工具/pdf-tools/SKILL.md";
  gl.SetFile(path, kPdfSkill);
  gl.SetCommits({{"", "zhangsan", "2026-11-02T10:00:00.000+08:00", "add", {path}}});
  ChatDouble gw;
  gw.script("m1", {chat::content(kGoodExplain)});
  Config cfg;
  cfg.GitLab = {gl.URL(), "RDQ-Demo/skills", "T", ""};
  cfg.AI.BaseURL = gw.base();
  cfg.AI.Models = {"m1"};
  TestService svc(cfg);
  // A single boot pass. It must reach ready with exactly one skill, whose Hash is empty.
  svc.server->bootOnce();
  ASSERT_EQ(svc.server->status().Phase, "ready");
  ASSERT_EQ(svc.server->index()->Skills.size(), 1u);
  EXPECT_EQ(svc.server->index()->Skills[0]->Hash, "");
  // A row under the earlier key (name, "|", the empty hash) is not served.
  svc.store->PutExplain("pdf-tools|", "pdf-tools", "old", R"({"name":"pdf-tools","what":"旧的说明"})");

  // Each call uses a fresh uid, so a cache hit is never mistaken for a cooldown refusal.
  auto explain = [&] {
    auto r = svc.client().Get("/api/explain?name=pdf-tools", {{"Cookie", "tn_uid=" + freshUID()}});
    return r ? *parseOne(r->body) : Json();
  };
  Json first = explain();
  EXPECT_EQ(first["ok"], true);
  EXPECT_FALSE(first.contains("cached")) << first.dump();
  // The second call is a cache hit: still one gateway request.
  EXPECT_EQ(explain()["cached"], true);
  EXPECT_EQ(gw.seen().size(), 1u);

  // After the file changes and a sync, the next explain misses and calls the gateway. The call
  // after that hits the new entry.
  gl.SetFile(path, std::string(kPdfSkill) + "\n新增一段说明。\n");
  ASSERT_TRUE(svc.server->sync(false).ok());
  Json after = explain();
  EXPECT_EQ(after["ok"], true);
  EXPECT_FALSE(after.contains("cached")) << after.dump();
  EXPECT_EQ(gw.seen().size(), 2u);
  EXPECT_EQ(explain()["cached"], true);
}

// A gateway that echoes the key it was sent in its error: visitors see the
// error without the key, also where the error is cut short.
TEST(GatewayErrors, EchoedKeyIsMasked) {
  const std::string key = "sk-tolvane-0123456789abcdef";
  ChatDouble gw;
  gw.script("m1", {chat::error(chat::Dialect::OpenAI, 401,
                               "Incorrect API key provided: Bearer " + key +
                                   ". You can find your API key at https://platform.openai.com/account/api-keys.")});
  Config cfg;
  // The AI settings hold the gateway URL, the key and the model list.
  cfg.AI = {gw.base(), key, {"m1"}};
  setSecrets(cfg.secrets());  // as the serve command does at start-up
  TestService svc(cfg);
  svc.addSkill("底盘/工具/pdf-tools", kPdfSkill);
  svc.publish();
  auto get = [&](const std::string& path) {
    auto r = svc.client().Get(path, {{"Cookie", "tn_uid=" + freshUID()}});
    return r ? *parseOne(r->body) : Json();
  };
  Json ex = get("/api/explain?name=pdf-tools");
  Json ask = get("/api/ask?q=PDF");
  // Clears the process-wide secrets before any assertion can end the test, so later tests are not
  // masked.
  setSecrets({});
  // The echoed key is replaced by ****** while the rest of the gateway's message is kept.
  EXPECT_EQ(ex["error"],
            "Incorrect API key provided: Bearer ******. You can find your API key at "
            "https://platform.openai.com/account/api-keys.");
  ASSERT_EQ(ask["tried"].size(), 1u);
  // The ask path reports the same error in tried, where it may be shortened. No part of the key
  // may survive there either.
  EXPECT_FALSE(contains(ask["tried"][0].get<std::string>(), "sk-")) << ask.dump();
  // The gateway itself still received the real key in the Authorization header.
  EXPECT_EQ(gw.seen().at(0).authorization, "Bearer " + key);
}

TEST_F(AIOffTest, ExplainOff) {
  auto r = get("/api/explain?name=pdf-tools", freshUID());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"error\":\"未配置模型服务\",\"ok\":false}\n");
}

// ---------------------------------------------------------------------------
// /api/aistatus

TEST_F(AIAPITest, AIStatus) {
  // aistatus answers a POST as well and sets no visitor cookie. cached counts stored explanations,
  // and models lists the configured names in order.
  auto r = svc->client().Post("/api/aistatus");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"cached\":0,\"enabled\":true,\"models\":[\"m1\",\"m2\"]}\n");
  EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
}

// With no models, enabled is false and models is null.
TEST_F(AIOffTest, AIStatusOff) {
  auto r = svc->client().Get("/api/aistatus");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"cached\":0,\"enabled\":false,\"models\":null}\n");
}

// ---------------------------------------------------------------------------
// /api/advise

TEST_F(AIAPITest, AdviseOnlyByPost) {
  // A GET is refused with 405 before any gateway call. A tn_uid cookie is still issued on the
  // refusal.
  auto r = svc->client().Get(
      "/api/advise?flow=%E6%AF%8F%E5%A4%A9%E5%AF%BC%E5%87%BA%E6%97%A5%E5%BF%97%E5%86%99%E6%8A%A5%E5%91%8A");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "只接受 POST\n");
  EXPECT_NE(r->get_header_value("Set-Cookie").find("tn_uid="), std::string::npos);
  EXPECT_TRUE(gw.seen().empty());
}

TEST_F(AIAPITest, AdviseFlowLength) {
  gw.script("m1", {chat::content(kGoodAdvice)});
  const std::string shortErrText = "多写几句吧——每天重复做什么、从哪儿拿数据、最后要交出什么";
  struct Case {
    const char* name;
    std::string flow;
    std::string wantError;
    std::string wantSent;  // user text the gateway got; "" when none
  };
  const std::string nine = "一二三四五六七八九";
  const std::string ten = "一二三四五六七八九十";
  const std::string big = repeatText("流", 5000);
  // Length is counted in characters after trimming. Nine are refused with a hint, ten pass, and
  // 5000 are cut to the first 3000 before sending.
  const Case cases[] = {
      {"nine characters", "  " + nine + " \n", shortErrText, ""},
      {"ten characters", " " + ten + " ", "", ten},
      {"5000 characters", big, "", repeatText("流", 3000)},
  };
  // Counts only the cases that reached the gateway. The event total must match it, so refused
  // short flows record nothing.
  int64_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = gw.seen().size();
    auto r = svc->client().Post("/api/advise", as(freshUID()), httplib::Params{{"flow", c.flow}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    Json j = body(r);
    if (!c.wantError.empty()) {
      EXPECT_EQ(r->body, "{\"steps\":null,\"error\":\"" + c.wantError + "\"}\n");
      EXPECT_EQ(gw.seen().size(), before);
      continue;
    }
    asked++;
    ASSERT_EQ(gw.seen().size(), before + 1);
    EXPECT_EQ(gw.seen().back().user, c.wantSent);
    ASSERT_EQ(j["steps"].size(), 1u);
    EXPECT_EQ(j["steps"][0]["exists"], "pdf-tools");
    // Advise answers carry elapsed but no model field.
    EXPECT_FALSE(j.contains("model"));
    EXPECT_TRUE(j.contains("elapsed"));
  }
  EXPECT_EQ(events(*svc->store, "advise"), asked);
}

TEST_F(AIAPITest, AdviseFromTheQueryAndUnderCooldown) {
  gw.script("m1", {chat::content(kGoodAdvice)});
  const std::string uid = freshUID();
  // "每天导出日志写周报告" in the query of a POST with an empty form body.
  auto r = svc->client().Post(
      "/api/advise?flow=%E6%AF%8F%E5%A4%A9%E5%AF%BC%E5%87%BA%E6%97%A5%E5%BF%97%E5%86%99%E5%91%A8%E6%8A%A5%E5%91%8A",
      as(uid), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r)["steps"].size(), 1u);
  ASSERT_EQ(gw.seen().size(), 1u);
  EXPECT_EQ(gw.seen().back().user, "每天导出日志写周报告");
  // Same uid, so this is refused by the cooldown even though the flow differs. It records no event
  // and makes no gateway call.
  auto again = svc->client().Post("/api/advise", as(uid), httplib::Params{{"flow", "每天导出日志写报告，再发邮件"}});
  ASSERT_TRUE(again);
  Json j = body(again);
  EXPECT_TRUE(hasPrefix(j["error"].get<std::string>(), "刚提交过，")) << again->body;
  EXPECT_EQ(j["steps"], nullptr);
  EXPECT_EQ(gw.seen().size(), 1u);
  EXPECT_EQ(events(*svc->store, "advise"), 1);
}

TEST_F(AIAPITest, AdviseWithAwkwardInput) {
  gw.script("m1", {chat::content(kGoodAdvice)});
  struct Case {
    const char* name;
    std::string flow;
  };
  const Case cases[] = {
      {"invalid UTF-8", "每天\xff\xfe导出日志\xc3写报告交给组长"},
      {"control characters", "每天\x01\x07导出\x1b[2J日志\0写报告"s},
      {"900 KB", std::string(900 << 10, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc->client().Post("/api/advise", as(freshUID()), httplib::Params{{"flow", c.flow}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto j = parseOne(r->body);
    ASSERT_TRUE(j.has_value()) << r->body.substr(0, 200);
    EXPECT_EQ((*j)["steps"].size(), 1u);
    // Whatever came in, the request sent upstream is valid JSON. The user message, messages[1],
    // holds at most 3000 characters.
    auto sent = parseOne(gw.seen().back().body);
    ASSERT_TRUE(sent.has_value());
    EXPECT_LE(runeCount((*sent)["messages"][1]["content"].get<std::string>()), 3000u);
  }
  EXPECT_EQ(events(*svc->store, "advise"), 3);
  // Advise never writes to the explain cache.
  EXPECT_EQ(svc->store->CountExplains(), 0);

  // A body beyond the service's 1 MB cap never reaches the advisor: either a
  // refusal or an answer carrying an error, no proposals.
  size_t before = gw.seen().size();
  // 2 << 20 bytes is 2 MiB. The listener may refuse it outright, or the handler may answer with an
  // error. Either way the gateway and the event count must not move.
  auto huge = svc->client().Post("/api/advise", as(freshUID()), httplib::Params{{"flow", std::string(2 << 20, 'x')}});
  if (huge && huge->status == 200) {
    auto j = parseOne(huge->body);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["steps"], nullptr);
    EXPECT_FALSE((*j)["error"].get<std::string>().empty());
  }
  EXPECT_EQ(gw.seen().size(), before);
  EXPECT_EQ(events(*svc->store, "advise"), 3);
}

// With no models, advise answers a fixed error but still records the event, without calling the
// gateway.
TEST_F(AIOffTest, AdviseOffStillCountsTheEvent) {
  auto r = svc->client().Post("/api/advise", as(freshUID()),
                              httplib::Params{{"flow", "每天导出日志写报告，再发邮件给组长"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"steps\":null,\"error\":\"这个功能暂时用不了\"}\n");
  EXPECT_EQ(events(*svc->store, "advise"), 1);
  EXPECT_TRUE(gw.seen().empty());
}

}  // namespace
