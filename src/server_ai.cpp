// The AI endpoints: the skill finder, the cached skill explainer and the AI
// status. The workflow advisor's endpoint lives with the advisor.
#include <algorithm>

#include "abuse.h"
#include "advise.h"
#include "ai.h"
#include "metrics.h"
#include "server.h"
#include "store.h"
#include "text.h"

namespace {

std::chrono::nanoseconds asNanos(limiter::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

const SkillList& skillsOf(const std::shared_ptr<const Index>& idx) {
  static const SkillList kNoSkills;
  return idx ? idx->Skills : kNoSkills;
}

}  // namespace

void handleAsk(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  std::string q = trimSpace(queryValue(req, "q"));
  AskResult out;
  if (q.empty()) {
    writeJSON(res, toJSON(out));
    return;
  }
  limiter::Verdict verdict = cooldowns().allowAction(v.uid, "ask");
  if (!verdict.allowed) {
    out.Error = waitMsg(asNanos(verdict.wait));
    writeJSON(res, toJSON(out));
    return;
  }
  std::shared_ptr<const Index> idx = s.index();
  // The question itself is never stored.
  if (s.store) s.store->Log(v.uid, v.ip, "ask", "");
  Context ctx = requestContext(req, aiLimits().askRequest);
  out = Ask(ctx, s.cfg.AI, skillsOf(idx), q);
  writeJSON(res, toJSON(out));
}

void handleExplain(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  std::shared_ptr<const Index> idx = s.index();
  std::shared_ptr<const Skill> skill = FindSkill(idx.get(), queryValue(req, "name"), queryValue(req, "rel"));
  if (!skill) {
    writeText(res, 404, "not found");
    return;
  }
  // Keyed by the SKILL.md's own content: a mirrored skill has no directory
  // hash, and a rewritten SKILL.md must miss. Rows of the old "name|hash" keys
  // simply miss too.
  std::string key = skill->Name + "|" + skill->mdHash;
  if (!queryValue(req, "again").empty()) {
    if (s.store) s.store->DropExplain(key);
  } else if (s.store) {
    // A cached answer costs nothing, so it needs no cooldown and logs nothing.
    if (std::optional<std::string> stored = s.store->GetExplain(key)) {
      if (Result<Explain> e = readExplain(*stored)) {
        metrics().explainCache(true);
        writeJSON(res, sortedObject({{"ok", true}, {"explain", toJSON(*e)}, {"cached", true}}));
        return;
      }
    }
    metrics().explainCache(false);
  }
  limiter::Verdict verdict = cooldowns().allowAction(v.uid, "explain");
  if (!verdict.allowed) {
    writeJSON(res, sortedObject({{"ok", false}, {"error", waitMsg(asNanos(verdict.wait))}}));
    return;
  }
  Context ctx = requestContext(req, aiLimits().explainRequest);
  Result<Explain> e = ExplainSkill(ctx, s.cfg.AI, *skill);
  if (!e) {
    writeJSON(res, sortedObject({{"ok", false}, {"error", e.error().msg}}));
    return;
  }
  if (s.store) {
    s.store->PutExplain(key, skill->Name, e->Model, encodeJSON(toJSON(*e)));
    s.store->Log(v.uid, v.ip, "explain", skill->Rel);
  }
  writeJSON(res, sortedObject({{"ok", true}, {"explain", toJSON(*e)}}));
}

void handleAIStatus(Server& s, const Request&, Response& res) {
  const AIConfig& ai = s.cfg.AI;
  Json models = ai.Models.empty() ? Json(nullptr) : Json(ai.Models);
  int cached = s.store ? s.store->CountExplains() : 0;
  writeJSON(res, sortedObject({{"enabled", ai.Enabled()}, {"models", models}, {"cached", cached}}));
}

void handleAdvise(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  Advice out;
  std::string flow = trimSpace(formValue(req, "flow"));
  if (runeCount(flow) < 10) {
    out.Error = "多写几句吧——每天重复做什么、从哪儿拿数据、最后要交出什么";
    writeJSON(res, toJSON(out));
    return;
  }
  if (runeCount(flow) > 3000) flow = cutRunes(flow, 3000);
  limiter::Verdict verdict = cooldowns().allowAction(v.uid, "advise");
  if (!verdict.allowed) {
    out.Error = waitMsg(std::chrono::duration_cast<std::chrono::nanoseconds>(verdict.wait));
    writeJSON(res, toJSON(out));
    return;
  }
  std::shared_ptr<const Index> idx = s.index();
  static const SkillList kNoSkills;
  const SkillList& skills = idx ? idx->Skills : kNoSkills;
  // The workflow text itself is never stored.
  if (s.store) s.store->Log(v.uid, v.ip, "advise", "");
  Context ctx = requestContext(req, aiLimits().adviseRequest);
  out = Advise(ctx, s.cfg.AI, skills, flow);
  writeJSON(res, toJSON(out));
}
