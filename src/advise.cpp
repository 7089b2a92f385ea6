/*
 * Builds the advisor's system text around the skill catalog, reads a model's JSON answer leniently
 * into an Advice, and trims its steps against that catalog. Advise sends the same prompt to each
 * configured model in turn, keeps the first answer that reads, cleans its steps with cleanSteps,
 * and turns every failure or empty result into an Advice that carries an Error and at most a
 * Summary. toJSON writes the reply shape the browser gets, with steps null when empty and other
 * optional fields left out.
 */
#include "advise.h"

#include <optional>
#include <unordered_map>

#include "text.h"

namespace {
// The advisor's system text around the catalog (which ends in its own line
// feed, so two empty lines follow it).
const char* const kAdviseHead =
    R"(你在帮一位汽车研发工程师看他的日常工作流程，找出哪些环节可以做成 AI 技能（skill）来提效。)"
    "\n"
    "\n"
    R"(下面是团队现有的全部技能，每行格式为：)"
    "\n"
    R"(名称 | 团队/分类 | 说明)"
    "\n"
    "\n";
const char* const kAdviseTail =
    "\n"
    "\n"
    R"(规则：)"
    "\n"
    R"(1. 先把用户描述的流程拆成环节，只挑出真正值得做成技能的（重复、有明确输入输出、规则清楚）。)"
    "\n"
    R"(2. 每个环节先在上面的清单里找。找得到就把 exists 填成那个技能的名称——已经有的东西不要让人重复造。)"
    "\n"
    R"(3. 找不到才算新建议，exists 留空。)"
    "\n"
    R"(4. 最多给 5 条，宁少勿滥。一个环节如果本来就不重复、或者判断依赖人的经验，就不要列。)"
    "\n"
    R"(5. title 用中文短语，像"测试报告自动汇总"，不要用英文技能名的写法。)"
    "\n"
    R"(6. gain 要具体，写省下什么——"一次排查从两小时变成十分钟"，不要写"提升效率"。)"
    "\n"
    R"(7. effort 只能是 好做 / 中等 / 得投入 三者之一。)"
    "\n"
    "\n"
    R"(只输出 JSON，不要解释，不要代码块围栏：)"
    "\n"
    R"({"summary":"一句话概括这条流程里最值得做的是什么",)"
    "\n"
    R"( "steps":[{"step":"环节","title":"技能名","what":"替人做什么","gain":"省下什么","exists":"","effort":"好做"}]})";
}  // namespace

std::string adviseSystemText(const std::string& catalog) { return std::string(kAdviseHead) + catalog + kAdviseTail; }

Json toJSON(const AdviceStep& s) {
  Json j = Json::object();
  j["step"] = s.Step;
  j["title"] = s.Title;
  j["what"] = s.What;
  j["gain"] = s.Gain;
  if (!s.Exists.empty()) j["exists"] = s.Exists;
  if (!s.Effort.empty()) j["effort"] = s.Effort;
  return j;
}

Json toJSON(const Advice& a) {
  Json j = Json::object();
  // steps is set to null first and replaced by an array only when there is at least one step, so
  // the key is present in every reply.
  j["steps"] = nullptr;
  if (!a.Steps.empty()) {
    j["steps"] = Json::array();
    for (const auto& s : a.Steps) j["steps"].push_back(toJSON(s));
  }
  if (!a.Summary.empty()) j["summary"] = a.Summary;
  if (!a.Elapsed.empty()) j["elapsed"] = a.Elapsed;
  if (!a.Error.empty()) j["error"] = a.Error;
  return j;
}

Result<Advice> readAdvice(const std::string& text) {
  Result<Json> doc = parseOne(text);
  if (!doc) return doc.error();
  auto readStep = [&](const Json& v, AdviceStep& s) {
    return readFields(v, {{"step", into(s.Step)},
                          {"title", into(s.Title)},
                          {"what", into(s.What)},
                          {"gain", into(s.Gain)},
                          {"exists", into(s.Exists)},
                          {"effort", into(s.Effort)}});
  };
  Advice a;
  // "model" is the service's own field and is not taken from the answer.
  Outcome o = readFields(*doc, {{"steps", [&](const Json& x) { return readList<AdviceStep>(x, a.Steps, readStep); }},
                                {"summary", into(a.Summary)},
                                {"elapsed", into(a.Elapsed)},
                                {"error", into(a.Error)}});
  // A failure in any field fails the whole read; no partly filled Advice is returned.
  if (!o) return o.error();
  return a;
}

// Catalog names are keyed by their lower-cased form, so an exists of "PDF-Report" maps back to
// "pdf-report"; copies are left out, so an exists that names only a copy is cleared. Two names
// that lower-case alike leave the later one in the map.
std::vector<AdviceStep> cleanSteps(const std::vector<AdviceStep>& steps, const SkillList& skills) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& s : skills)
    if (!s->IsCopy) names[toLower(s->Name)] = s->Name;
  std::vector<AdviceStep> out;
  // st is taken by value, so trimming and clearing never touch the caller's steps.
  for (AdviceStep st : steps) {
    // The cap counts kept steps, not seen ones: untitled steps skipped below do not use up any of
    // the five.
    if (out.size() >= 5) break;
    st.Title = trimSpace(st.Title);
    if (st.Title.empty()) continue;
    // A name the catalog does not know makes the step a new proposal.
    if (std::string ex = trimSpace(st.Exists); !ex.empty()) {
      auto it = names.find(toLower(ex));
      // An unknown name is emptied rather than the step dropped, so the step stays as a proposal.
      st.Exists = it == names.end() ? "" : it->second;
    }
    // Effort must equal one of the three labels the prompt allows, byte for byte; anything else, a
    // padded label included, is cleared while the step is kept.
    if (st.Effort != "好做" && st.Effort != "中等" && st.Effort != "得投入") st.Effort.clear();
    out.push_back(std::move(st));
  }
  return out;
}

// A transport failure or an answer that does not read moves on to the next model; the first answer
// that reads ends the loop, even if cleanSteps later leaves it with no steps.
Advice Advise(const Context& ctx, const AIConfig& ai, const SkillList& skills, const std::string& flow) {
  Advice none;
  if (!ai.Enabled()) {
    none.Error = "这个功能暂时用不了";
    return none;
  }
  auto start = std::chrono::steady_clock::now();
  std::string system = adviseSystemText(buildCatalog(skills));
  std::optional<Advice> got;
  std::string model;
  for (const auto& m : ai.Models) {
    Result<std::string> answer = ai.call(ctx, m, system, flow);
    if (!answer) continue;
    // trimJSON cuts any prose or fence around the outermost braces before the single-value read.
    Result<Advice> a = readAdvice(trimJSON(*answer));
    if (!a) continue;
    got = std::move(*a);
    model = m;
    break;
  }
  if (!got) {
    none.Error = "这次没能分析出来，稍后再试一次";
    return none;
  }
  got->Steps = cleanSteps(got->Steps, skills);
  if (got->Steps.empty()) {
    // When no step survives, the model's summary is still passed on next to the explanatory Error.
    none.Summary = got->Summary;
    none.Error =
        "这条流程里没找到明显适合做成技能的环节。说得再具体一点也许能看出来——每天重复几次、输入是什么、输出是什么。";
    return none;
  }
  got->Model = model;
  // Elapsed is measured from before the catalog was built, so it covers every model tried, rounded
  // to whole milliseconds.
  got->Elapsed = elapsedText(start, std::chrono::milliseconds(1));
  return std::move(*got);
}
