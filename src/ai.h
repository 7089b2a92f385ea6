// AI assistance: the chat-completion client (AIConfig::call), the lenient
// reading of what gateways and models write, the skill finder with its local
// keyword ranking, and the cached skill explainer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "context.h"
#include "httpclient.h"
#include "jsonio.h"
#include "result.h"
#include "skill.h"

using SkillList = std::vector<std::shared_ptr<const Skill>>;

// Model-gateway settings. `call` is implemented with the chat client (ai.cpp).
struct AIConfig {
  std::string BaseURL;
  std::string APIKey;
  std::vector<std::string> Models;

  // True when the base URL is set and at least one model is named.
  bool Enabled() const;
  // One chat-completion exchange with one model; the answer text or an error.
  Result<std::string> call(const Context& ctx, const std::string& model, const std::string& system,
                           const std::string& user) const;
};

// Time limits of the AI features. Process-wide; tests shrink them before any
// request runs and never change them while one does.
struct AILimits {
  std::chrono::milliseconds askBudget{45000};       // every finder attempt together
  std::chrono::milliseconds askRequest{60000};      // one /api/ask request
  std::chrono::milliseconds explainBudget{60000};   // every explainer attempt together
  std::chrono::milliseconds explainRequest{90000};  // one /api/explain request
  std::chrono::milliseconds adviseRequest{90000};   // one /api/advise request
};
AILimits& aiLimits();

// The gateway client's limits: connect 3 s, TLS 5 s, 20 s per exchange.
HttpSettings defaultAIClientSettings();
// Replaces the process's gateway client with one built from s (tests shorten
// the limits). Exchanges already running keep the client they started with.
void setAIClientSettings(const HttpSettings& s);

// The request body of one chat completion.
struct chatMsg {
  std::string Role;
  std::string Content;
};
struct chatReq {
  std::string Model;
  std::vector<chatMsg> Messages;
  double Temperature = 0.1;
  int MaxTokens = 1200;  // left out when zero
};
Json toJSON(const chatMsg& m);
Json toJSON(const chatReq& r);

// "/chat/completions" after the base URL with one trailing "/" dropped.
std::string chatURL(const std::string& base);

// The model's JSON object cut out of a free-form answer: trimmed, everything
// before the first "{" and after the last "}" dropped.
std::string trimJSON(const std::string& s);
// The message, cut to 40 code points plus "…" when longer.
std::string shortErr(const std::string& msg);
std::string shortErr(const Error& e);

// One line per non-copy skill: "name | team/category | description\n".
std::string buildCatalog(const SkillList& skills);
// The skill finder.
struct AskHit {
  std::string Name;
  std::string Score;  // "高", "中", "低" as the model wrote it
  std::string Reason;
};
struct AskResult {
  std::vector<AskHit> Hits;  // null when empty
  std::string Model;
  bool Fallback = false;
  std::vector<std::string> Tried;  // null when empty
  std::string Elapsed;
  std::string Error;  // left out when empty
};
Json toJSON(const AskHit& h);
Json toJSON(const AskResult& r);

std::string finderSystemText(const std::string& catalog);
// Tries the models in order within aiLimits().askBudget; falls back to the
// local keyword ranking. Never fails.
AskResult Ask(const Context& ctx, const AIConfig& ai, const SkillList& skills, const std::string& question);
// The hits of a model answer that name a known skill, in the model's order.
Result<std::vector<AskHit>> parseHits(const std::string& answer, const SkillList& skills);
// At most five skills ranked by shared bigrams with the question.
std::vector<AskHit> keywordRank(const SkillList& skills, const std::string& question);
// The unrounded local score of one skill for the bigrams of a lower-cased question.
double keywordScore(const Skill& s, const std::set<std::string>& q);

// The skill explainer.
struct Explain {
  std::string Name;
  std::string What;
  std::string When;
  std::string Need;
  std::string How;
  std::string Caveat;
  std::string Model;
  std::string Elapsed;
  bool Thin = false;
};
Json toJSON(const Explain& e);
// Reads a stored or model-written explanation leniently.
Result<Explain> readExplain(const std::string& text);

extern const char* const kExplainSystem;
std::string explainUserText(const Skill& s);
// Tries the models in order within aiLimits().explainBudget. The error is the
// last attempt's, "未配置模型服务" or "模型服务不可用".
Result<Explain> ExplainSkill(const Context& ctx, const AIConfig& ai, const Skill& s);

// Elapsed time as a duration text, rounded to unit.
std::string elapsedText(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds unit);
