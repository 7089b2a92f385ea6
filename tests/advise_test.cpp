// The workflow advisor: its prompt, the cleaning of proposals, and the model
// fallback against a gateway double.
#include "advise.h"

#include <gtest/gtest.h>

#include "chat_double.h"
#include "text.h"

using namespace std::chrono_literals;

namespace {

// Every skill shares team 底盘 and category 测试, so catalog lines read "name | 底盘/测试 | description".
std::shared_ptr<const Skill> makeSkill(const std::string& name, const std::string& description, bool copy = false) {
  auto s = std::make_shared<Skill>();
  s->Name = name;
  s->DirName = name;
  s->Team = "底盘";
  s->Category = "测试";
  s->Description = description;
  s->IsCopy = copy;
  return s;
}

// One skill has no description and is shown with the placeholder; the copy never appears in the
// prompt and never matches an exists value.
SkillList catalog() {
  return {makeSkill("pdf-tools", "处理 PDF"), makeSkill("can-log", ""), makeSkill("old-copy", "copy", true)};
}

AIConfig gatewayConfig(const ChatDouble& gw, std::vector<std::string> models) {
  AIConfig ai;
  ai.BaseURL = gw.base();
  ai.Models = std::move(models);
  return ai;
}

// Step, What and Gain are fixed so the tests can see that cleaning passes them through.
AdviceStep step(std::string title, std::string exists = "", std::string effort = "") {
  AdviceStep s;
  s.Step = "环节";
  s.Title = std::move(title);
  s.What = "做事";
  s.Gain = "省时间";
  s.Exists = std::move(exists);
  s.Effort = std::move(effort);
  return s;
}

const std::string kFlow = "每天早上把台架测试日志导出来，汇总成日报发给组长";

// One valid step: an empty exists and an allowed effort.
const std::string kGoodAdvice =
    R"({"summary":"最值得做的是日报汇总","steps":[{"step":"汇总日志","title":"测试报告自动汇总",)"
    R"("what":"读日志写日报","gain":"半小时变两分钟","exists":"","effort":"好做"}]})";

// The catalog's lines each end in a newline and two more follow before the rules, hence the two
// empty lines; the copy has no line.
TEST(AdviseSystemText, CatalogInItsPlace) {
  std::string want =
      "你在帮一位汽车研发工程师看他的日常工作流程，找出哪些环节可以做成 AI 技能（skill）来提效。\n"
      "\n"
      "下面是团队现有的全部技能，每行格式为：\n"
      "名称 | 团队/分类 | 说明\n"
      "\n"
      "pdf-tools | 底盘/测试 | 处理 PDF\n"
      "can-log | 底盘/测试 | （无说明）\n"
      "\n"
      "\n"
      "规则：\n"
      "1. 先把用户描述的流程拆成环节，只挑出真正值得做成技能的（重复、有明确输入输出、规则清楚）。\n"
      "2. 每个环节先在上面的清单里找。找得到就把 exists 填成那个技能的名称——已经有的东西不要让人重复造。\n"
      "3. 找不到才算新建议，exists 留空。\n"
      "4. 最多给 5 条，宁少勿滥。一个环节如果本来就不重复、或者判断依赖人的经验，就不要列。\n"
      "5. title 用中文短语，像\"测试报告自动汇总\"，不要用英文技能名的写法。\n"
      "6. gain 要具体，写省下什么——\"一次排查从两小时变成十分钟\"，不要写\"提升效率\"。\n"
      "7. effort 只能是 好做 / 中等 / 得投入 三者之一。\n"
      "\n"
      "只输出 JSON，不要解释，不要代码块围栏：\n"
      "{\"summary\":\"一句话概括这条流程里最值得做的是什么\",\n"
      " \"steps\":[{\"step\":\"环节\",\"title\":\"技能名\",\"what\":\"替人做什么\",\"gain\":\"省下什么\",\"exists\":"
      "\"\",\"effort\":\"好做\"}]}";

  ChatDouble gw;
  gw.script("m1", {chat::content(kGoodAdvice)});
  Advice a = Advise(Context::Background(), gatewayConfig(gw, {"m1"}), catalog(), kFlow);
  ASSERT_TRUE(a.Error.empty()) << a.Error;
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].system, want);
  EXPECT_EQ(seen[0].user, kFlow);
  // adviseSystemText over buildCatalog gives the same text Advise sent.
  EXPECT_EQ(adviseSystemText(buildCatalog(catalog())), want);
}

TEST(CleanSteps, Rules) {
  struct Case {
    const char* name;
    std::vector<AdviceStep> in;
    std::vector<std::string> titles, exists, efforts;
  };
  // Titles are trimmed, U+3000 and newlines included, and dropped when empty; exists is trimmed,
  // matched in any case and rewritten to the skill's own name, or emptied when unknown or a copy,
  // but a white-space exists is left as is; effort survives only as an exact allowed value, so "中等
  // " is cleared; of nine steps two blanks drop and the first five of the seven left are kept.
  const Case cases[] = {
      {"title trimmed, empty titles dropped", {step("  汇总  "), step(""), step(" \u3000\n")}, {"汇总"}, {""}, {""}},
      {"exists mapped by letter case", {step("a", "PDF-Tools")}, {"a"}, {"pdf-tools"}, {""}},
      {"exists trimmed before the look-up", {step("a", "  can-log ")}, {"a"}, {"can-log"}, {""}},
      {"unknown exists emptied", {step("a", "nothing-like-it")}, {"a"}, {""}, {""}},
      {"copies are not in the table", {step("a", "old-copy")}, {"a"}, {""}, {""}},
      {"white-space exists untouched", {step("a", "  ")}, {"a"}, {"  "}, {""}},
      {"efforts",
       {step("a", "", "好做"), step("b", "", "中等 "), step("c", "", "很难"), step("d", "", "得投入")},
       {"a", "b", "c", "d"},
       {"", "", "", ""},
       {"好做", "", "", "得投入"}},
      {"at most five, counted after dropping",
       {step(""), step("1"), step("2"), step(" "), step("3"), step("4"), step("5"), step("6"), step("7")},
       {"1", "2", "3", "4", "5"},
       {"", "", "", "", ""},
       {"", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = cleanSteps(c.in, catalog());
    std::vector<std::string> titles, exists, efforts;
    for (const auto& s : out) {
      titles.push_back(s.Title);
      exists.push_back(s.Exists);
      efforts.push_back(s.Effort);
      // What is never changed.
      EXPECT_EQ(s.What, "做事");
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(efforts, c.efforts);
  }
}

// Two names that differ only in case: the later one wins the look-up.
TEST(CleanSteps, LaterNameWinsOnCaseClash) {
  SkillList skills = {makeSkill("Tool", ""), makeSkill("tool", "")};
  auto out = cleanSteps({step("a", "TOOL")}, skills);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Exists, "tool");
}

// Models are tried in order until an answer is readable; a readable answer ends the search even
// without usable steps, giving the fixed no-steps message with the model's own summary.
TEST(AdviseFallback, ModelsInOrder) {
  using chat::Dialect;
  struct Case {
    const char* name;
    std::vector<ChatAnswer> answers;  // m1, m2
    std::vector<std::string> wantAsked;
    std::string wantError;
    std::string wantSummary;
    size_t wantSteps;
  };
  const std::string noSteps =
      "这条流程里没找到明显适合做成技能的环节。说得再具体一点也许能看出来——每天重复几次、输入是什么、输出是什么。";
  // A 502 page, an error object, prose or a field of the wrong type move on to the next model;
  // fenced JSON is read.
  const Case cases[] = {
      {"first prose, second good",
       {chat::content("我看这条流程可以做成技能"), chat::content(kGoodAdvice)},
       {"m1", "m2"},
       "",
       "最值得做的是日报汇总",
       1},
      {"first 502 page, second fenced",
       {chat::nginx(502), chat::content("```json\n" + kGoodAdvice + "\n```")},
       {"m1", "m2"},
       "",
       "最值得做的是日报汇总",
       1},
      {"first error object",
       {chat::error(Dialect::LiteLLM, 400, "Invalid model name"), chat::content(kGoodAdvice)},
       {"m1", "m2"},
       "",
       "最值得做的是日报汇总",
       1},
      {"readable without usable steps ends the search",
       {chat::content(R"({"summary":"没什么可做","steps":[{"title":"  "}]})"), chat::content(kGoodAdvice)},
       {"m1"},
       noSteps,
       "没什么可做",
       0},
      {"no steps at all", {chat::content(R"({"summary":"s"})"), chat::content(kGoodAdvice)}, {"m1"}, noSteps, "s", 0},
      {"nobody readable",
       {chat::content("不知道"), chat::emptyChoices()},
       {"m1", "m2"},
       "这次没能分析出来，稍后再试一次",
       "",
       0},
      {"wrong types are unreadable",
       {chat::content(R"({"steps":"很多"})"), chat::content(R"({"summary":1})")},
       {"m1", "m2"},
       "这次没能分析出来，稍后再试一次",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatDouble gw;
    gw.script("m1", {c.answers[0]});
    gw.script("m2", {c.answers[1]});
    Advice a = Advise(Context::Background(), gatewayConfig(gw, {"m1", "m2"}), catalog(), kFlow);
    EXPECT_EQ(gw.modelsSeen(), c.wantAsked);
    EXPECT_EQ(a.Error, c.wantError);
    EXPECT_EQ(a.Summary, c.wantSummary);
    EXPECT_EQ(a.Steps.size(), c.wantSteps);
    // Every successful case succeeds on m2; Elapsed is set only when steps come back, and then
    // ends in "s".
    if (c.wantSteps > 0) {
      EXPECT_EQ(a.Model, "m2");
      EXPECT_FALSE(a.Elapsed.empty());
      EXPECT_TRUE(hasSuffix(a.Elapsed, "s")) << a.Elapsed;
    } else {
      EXPECT_EQ(a.Elapsed, "");
    }
  }
}

TEST(AdviseFallback, ModelsErrorAndExtraKeysPassThrough) {
  ChatDouble gw;
  // Keys match in any case; the model's own error passes into Error, while model and elapsed are
  // set by Advise itself.
  gw.script("m1", {chat::content(R"({"Summary":"s","model":"evil","error":"模型说的","elapsed":"9h",)"
                                 R"("STEPS":[{"Title":"t","Exists":"pdf-tools","effort":"中等","extra":1}]})")});
  Advice a = Advise(Context::Background(), gatewayConfig(gw, {"m1"}), catalog(), kFlow);
  ASSERT_EQ(a.Steps.size(), 1u);
  EXPECT_EQ(a.Steps[0].Exists, "pdf-tools");
  EXPECT_EQ(a.Model, "m1");
  EXPECT_EQ(a.Error, "模型说的");
  EXPECT_NE(a.Elapsed, "9h");
  Json j = toJSON(a);
  // Model is never written to JSON.
  EXPECT_FALSE(j.contains("model"));
  EXPECT_EQ(j["summary"], "s");
}

// A base URL without models: the unavailable message and no request; steps is written as null.
TEST(AdviseFallback, OffMakesNoRequest) {
  ChatDouble gw;
  AIConfig off;
  off.BaseURL = gw.base();
  Advice a = Advise(Context::Background(), off, catalog(), kFlow);
  EXPECT_EQ(encodeJSON(toJSON(a)), R"({"steps":null,"error":"这个功能暂时用不了"})");
  EXPECT_TRUE(gw.seen().empty());
}

TEST(AdviseFallback, AttemptsAfterTheDeadlineFailAtOnce) {
  // Every model hangs: the caller's deadline ends the first attempt and the
  // rest fail without reaching the gateway.
  ChatDouble gw;
  for (const char* m : {"m1", "m2", "m3"}) gw.script(m, {chat::hang()});
  // 300 ms for all three hanging models; release frees the handlers the double holds before it is
  // destroyed.
  Context ctx = Context::Background().withTimeout(300ms);
  Advice a = Advise(ctx, gatewayConfig(gw, {"m1", "m2", "m3"}), catalog(), kFlow);
  gw.release();
  EXPECT_EQ(a.Error, "这次没能分析出来，稍后再试一次");
  EXPECT_TRUE(a.Steps.empty());
  EXPECT_FALSE(gw.seen().empty());
}

TEST(AdviceJSON, KeysLeftOutWhenEmpty) {
  Advice a;
  a.Steps = {step("t", "", "好做"), step("u", "pdf-tools")};
  a.Model = "m";
  a.Elapsed = "7.431s";
  // Empty exists and effort are left out per step, as are empty summary, error and model; elapsed
  // is written when set, and an empty Advice encodes only steps, as null.
  EXPECT_EQ(encodeJSON(toJSON(a)),
            R"({"steps":[{"step":"环节","title":"t","what":"做事","gain":"省时间","effort":"好做"},)"
            R"({"step":"环节","title":"u","what":"做事","gain":"省时间","exists":"pdf-tools"}],"elapsed":"7.431s"})");
  EXPECT_EQ(encodeJSON(toJSON(Advice{})), R"({"steps":null})");
}

}  // namespace
