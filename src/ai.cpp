/*
 * Sends one system and one user message to a chat-completions gateway through a shared HTTP
 * client, reads the answer leniently, and records each exchange in the metrics under its outcome.
 * The skill finder (Ask) and the explainer (ExplainSkill) are built on that call. Each tries the
 * configured models in order within one time budget and keeps the first usable answer. Ask keeps
 * only hits that name known skills and falls back to a local bigram keyword ranking when no model
 * gives one. trimJSON, shortErr and elapsedText are shared helpers: they cut the prose around a
 * model's JSON, shorten errors for display and format durations.
 */
#include "ai.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "logging.h"
#include "metrics.h"
#include "text.h"

using std::chrono::milliseconds;

// Function-local static, so every caller reads the same budgets.
AILimits& aiLimits() {
  static AILimits limits;
  return limits;
}

// Connect 3 s, TLS handshake 5 s, whole exchange 20 s.
HttpSettings defaultAIClientSettings() {
  HttpSettings s;
  s.connectTimeout = milliseconds(3000);
  s.tlsTimeout = milliseconds(5000);
  s.totalTimeout = milliseconds(20000);
  return s;
}

namespace {

std::mutex clientMu;  // guards theClient (the pointer only, never held during an exchange)
// Created lazily by aiClient on first use and replaced only by setAIClientSettings.
std::shared_ptr<HttpClient> theClient;

// The one gateway client of the process, separate from GitLab's.
std::shared_ptr<HttpClient> aiClient() {
  std::lock_guard<std::mutex> lock(clientMu);
  if (!theClient) theClient = std::make_shared<HttpClient>(defaultAIClientSettings());
  return theClient;
}

}  // namespace

// The new client is built outside the lock; an exchange already running keeps the shared_ptr it
// copied, so only later calls use the new settings.
void setAIClientSettings(const HttpSettings& s) {
  auto fresh = std::make_shared<HttpClient>(s);
  std::lock_guard<std::mutex> lock(clientMu);
  theClient.swap(fresh);
  // the old client is released here or by the last exchange still using it
}

Json toJSON(const chatMsg& m) {
  Json j = Json::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  return j;
}

Json toJSON(const chatReq& r) {
  Json j = Json::object();
  j["model"] = r.Model;
  j["messages"] = Json::array();
  for (const auto& m : r.Messages) j["messages"].push_back(toJSON(m));
  j["temperature"] = r.Temperature;
  // temperature is always sent; max_tokens only when non-zero.
  if (r.MaxTokens != 0) j["max_tokens"] = r.MaxTokens;
  return j;
}

// One trailing slash is dropped, so "…/v1/" and "…/v1" both end in "/v1/chat/completions".
std::string chatURL(const std::string& base) {
  std::string b = base;
  if (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/chat/completions";
}

// ---- the chat client -------------------------------------------------------

namespace {

// The part of a gateway's answer that is read.
struct chatResp {
  // Only each choice's "message" object is read; other keys of a choice are not looked at.
  std::vector<chatMsg> Choices;  // the "message" of each choice
  bool hasError = false;
  std::string ErrorMessage;
};

Outcome readChatMsg(const Json& v, chatMsg& m) {
  return readFields(v, {{"role", into(m.Role)}, {"content", into(m.Content)}});
}

Outcome readChatResp(const Json& v, chatResp& r) {
  auto choice = [](const Json& c, chatMsg& m) {
    return readFields(c, {{"message", [&](const Json& x) { return readChatMsg(x, m); }}});
  };
  // An explicit null error counts as no error; any other value marks the answer as failed, even
  // when choices are present as well.
  auto error = [&](const Json& e) -> Outcome {
    if (e.is_null()) {
      r.hasError = false;
      return {};
    }
    r.hasError = true;
    return readFields(e, {{"message", into(r.ErrorMessage)}});
  };
  return readFields(
      v, {{"choices", [&](const Json& x) { return readList<chatMsg>(x, r.Choices, choice); }}, {"error", error}});
}

}  // namespace

namespace {

// One exchange with the gateway and the reading of its answer, with the
// outcome class the metrics count it under.
Result<std::string> exchange(const Context& ctx, const AIConfig& ai, const std::string& model,
                             const std::string& system, const std::string& user, AIOutcome& outcome);

}  // namespace

// Times the whole exchange and records it once, under the outcome exchange settled on, whether it
// succeeded or failed.
Result<std::string> AIConfig::call(const Context& ctx, const std::string& model, const std::string& system,
                                   const std::string& user) const {
  auto start = std::chrono::steady_clock::now();
  // kAnswer is only a starting value; exchange assigns the outcome on every path that returns.
  AIOutcome outcome = AIOutcome::kAnswer;
  Result<std::string> r = exchange(ctx, *this, model, system, user, outcome);
  metrics().ai(model, outcome, std::chrono::steady_clock::now() - start);
  return r;
}

namespace {

Result<std::string> exchange(const Context& ctx, const AIConfig& ai, const std::string& model,
                             const std::string& system, const std::string& user, AIOutcome& outcome) {
  const std::string& BaseURL = ai.BaseURL;
  const std::string& APIKey = ai.APIKey;
  chatReq body;
  body.Model = model;
  body.Messages = {{"system", system}, {"user", user}};

  HttpRequest req;
  req.method = "POST";
  req.url = chatURL(BaseURL);
  req.headers.emplace_back("Content-Type", "application/json");
  // With no key configured, no Authorization header is sent at all.
  if (!APIKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + APIKey);
  req.body = encodeJSON(toJSON(body));

  auto client = aiClient();
  Result<HttpResponse> res = client->Do(ctx, req);
  if (!res) {
    // A failed request is classed from the context and the wording of the client's message: an
    // expired context, "timed out" or "deadline" counts as a timeout, anything else as an HTTP
    // error.
    bool late = ctx.done() || contains(res.error().msg, "timed out") || contains(res.error().msg, "deadline");
    outcome = late ? AIOutcome::kTimeout : AIOutcome::kHTTPError;
    return res.error();
  }
  // From here on, any early return counts as an unusable answer unless a later line reclassifies
  // it.
  outcome = AIOutcome::kUnusable;

  // The status is looked at only after the body: gateways put their reason
  // in a JSON error object whatever status they send. Their texts reach
  // visitors, and some echo what they were sent ("Incorrect API key
  // provided: Bearer sk-…"), so every secret in them is masked.
  Result<Json> doc = parseFirst(res->body);
  if (!doc) return Err(maskSecrets("响应解析失败: " + doc.error().msg));
  chatResp r;
  if (Outcome o = readChatResp(*doc, r); !o) return Err(maskSecrets("响应解析失败: " + o.msg()));
  // A JSON error object and a status of 400 or more both count as an HTTP error, but the error's
  // message is preferred to the bare status: a 401 with {"error":{"message":"bad key"}} returns
  // the masked "bad key".
  if (r.hasError || res->status >= 400) outcome = AIOutcome::kHTTPError;
  if (r.hasError) return Err(maskSecrets(r.ErrorMessage));
  if (res->status >= 400) return Err("HTTP " + std::to_string(res->status));
  // A status below 400 with an empty choices list stays counted as unusable.
  if (r.Choices.empty()) return Err("没有返回内容");
  outcome = AIOutcome::kAnswer;
  // Only the first choice is used; its content is returned as it came, prose and fences included,
  // for the caller to trim.
  return r.Choices.front().Content;
}

}  // namespace

// After trimming space, cuts everything before the first '{' and after the last '}': "Here it is:
// {"a":1} done" gives {"a":1}. Text without braces is only space-trimmed, and braces inside
// strings count too, so the result need not parse.
std::string trimJSON(const std::string& s) {
  std::string t = trimSpace(s);
  size_t open = t.find('{');
  if (open != std::string::npos && open > 0) t.erase(0, open);
  size_t close = t.rfind('}');
  if (close != std::string::npos && close + 1 < t.size()) t.erase(close + 1);
  return t;
}

std::string shortErr(const std::string& msg) {
  // Counts runes, not bytes: 41 runes become the first 40 plus an ellipsis.
  if (runeCount(msg) <= 40) return msg;
  return cutRunes(msg, 40) + "…";
}

std::string shortErr(const Error& e) { return shortErr(e.msg); }

std::string elapsedText(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds unit) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return durationText(roundDuration(d, unit));
}

// ---- the skill finder ------------------------------------------------------

std::string buildCatalog(const SkillList& skills) {
  std::string out;
  for (const auto& s : skills) {
    // Copies are left out, so the models are shown only originals.
    if (s->IsCopy) continue;
    std::string d = s->Description;
    // The description is cut to 160 runes before line feeds become spaces, so each skill takes
    // exactly one catalog line in the format the prompts describe.
    if (runeCount(d) > 160) d = cutRunes(d, 160) + "…";
    d = replaceAll(d, "\n", " ");
    if (d.empty()) d = "（无说明）";
    out += s->Name + " | " + s->Team + "/" + s->Category + " | " + d + "\n";
  }
  return out;
}

namespace {
const char* const kFinderLines[] = {
    R"(你是技能检索助手。下面是全部可用技能的清单，每行格式为：)",
    R"(名称 | 团队/分类 | 说明)",
    R"()",
    R"(根据用户描述的问题，选出最相关的 3 到 5 个技能，按相关度从高到低排序。)",
    R"(每个技能给一句推荐理由，说明它为什么适合用户这个问题，用中文，不要复述说明原文。)",
    R"(如果某个技能是另一个的前置步骤或依赖，在理由里点明。)",
    R"()",
    R"(只输出 JSON，不要任何其它文字，格式：)",
    R"({"hits":[{"name":"技能名","score":"高","reason":"一句话理由"}]})",
    R"(score 只能是 高 中 低 三者之一。name 必须与清单中的名称完全一致。)",
    R"()",
    R"(【技能清单】)",
};
}  // namespace

std::string finderSystemText(const std::string& catalog) {
  std::string out;
  // Each fixed line gets its own line feed, so the catalog starts on the line after the last
  // heading.
  for (const char* line : kFinderLines) out += std::string(line) + "\n";
  return out + catalog;
}

namespace {
// The index keeps lower-cased copies; records built elsewhere may not.
std::string lowered(const std::string& cached, const std::string& raw) {
  // An empty cache next to a non-empty raw value means the cache was never filled, so the text is
  // lowered here; an empty raw value stays empty.
  if (cached.empty() && !raw.empty()) return toLower(raw);
  return cached;
}
}  // namespace

// Each query bigram scores once, at the best place it occurs: 5 in the name or folder name, else 2
// in the description, else 0.5 in the body. Example: one bigram in the name and one only in the
// body give 5.5, and 4.125 when BodyLen is above 4000.
double keywordScore(const Skill& s, const std::set<std::string>& q) {
  // The joining space keeps a bigram of two non-space characters from matching across the end of
  // the name and the start of the folder name.
  std::string n = lowered(s.lowerName, s.Name) + " " + lowered(s.lowerDirName, s.DirName);
  std::string d = lowered(s.lowerDescription, s.Description);
  std::string b = lowered(s.lowerBody, s.body);
  double score = 0;
  for (const auto& g : q) {
    if (contains(n, g)) {
      score += 5;
    } else if (contains(d, g)) {
      score += 2;
    } else if (contains(b, g)) {
      score += 0.5;
    }
  }
  if (s.BodyLen > 4000) score *= 0.75;
  return score;
}

std::vector<AskHit> keywordRank(const SkillList& skills, const std::string& question) {
  std::set<std::string> q = bigrams(toLower(question));
  // A question too short to form a bigram gives no hits at all.
  if (q.empty()) return {};
  struct Scored {
    const Skill* skill;
    double score;
  };
  std::vector<Scored> kept;
  for (const auto& s : skills) {
    if (s->IsCopy) continue;
    double score = keywordScore(*s, q);
    if (score > 0) kept.push_back({s.get(), score});
  }
  // A stable sort keeps catalog order among equal scores.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // Labels go by rank, not by score: first high, second and third medium, fourth and fifth low.
  static const char* const kLabels[] = {"高", "中", "中", "低", "低"};
  std::vector<AskHit> hits;
  for (size_t i = 0; i < kept.size() && i < 5; i++)
    hits.push_back({kept[i].skill->Name, kLabels[i], "本地关键词匹配 —— 模型服务不可用，已退回离线检索"});
  return hits;
}

// Hits naming a skill not in the list are dropped, so an answer whose every name is made up reads
// as an empty, successful list, which Ask then treats as a wrong format. Copies are in the name
// set here.
Result<std::vector<AskHit>> parseHits(const std::string& answer, const SkillList& skills) {
  Result<Json> doc = parseOne(trimJSON(answer));
  if (!doc) return doc.error();
  auto readHit = [](const Json& v, AskHit& h) {
    return readFields(v, {{"name", into(h.Name)}, {"score", into(h.Score)}, {"reason", into(h.Reason)}});
  };
  std::vector<AskHit> hits;
  Outcome o = readFields(*doc, {{"hits", [&](const Json& x) { return readList<AskHit>(x, hits, readHit); }}});
  if (!o) return o.error();
  std::unordered_set<std::string> names;
  for (const auto& s : skills) names.insert(s->Name);
  std::vector<AskHit> kept;
  for (auto& h : hits)
    if (names.count(h.Name)) kept.push_back(std::move(h));
  return kept;
}

Json toJSON(const AskHit& h) {
  Json j = Json::object();
  j["name"] = h.Name;
  j["score"] = h.Score;
  j["reason"] = h.Reason;
  return j;
}

Json toJSON(const AskResult& r) {
  Json j = Json::object();
  // hits and tried are null rather than empty arrays; model, fallback and elapsed are always
  // present.
  j["hits"] = nullptr;
  if (!r.Hits.empty()) {
    j["hits"] = Json::array();
    for (const auto& h : r.Hits) j["hits"].push_back(toJSON(h));
  }
  j["model"] = r.Model;
  j["fallback"] = r.Fallback;
  j["tried"] = r.Tried.empty() ? Json(nullptr) : Json(r.Tried);
  j["elapsed"] = r.Elapsed;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

AskResult Ask(const Context& ctx, const AIConfig& ai, const SkillList& skills, const std::string& question) {
  auto start = std::chrono::steady_clock::now();
  std::string q = trimSpace(question);
  AskResult r;
  if (ai.Enabled()) {
    // One budget covers all models together, not each model separately.
    Context budget = ctx.withTimeout(aiLimits().askBudget);
    std::string system = finderSystemText(buildCatalog(skills));
    for (const auto& model : ai.Models) {
      // Every model past the budget still gets its note, so the visitor sees
      // which ones were never asked.
      if (budget.done()) {
        r.Tried.push_back(model + "（已超时，跳过）");
        continue;
      }
      Result<std::string> answer = ai.call(budget, model, system, q);
      if (!answer) {
        r.Tried.push_back(model + "（" + shortErr(answer.error()) + "）");
        continue;
      }
      Result<std::vector<AskHit>> hits = parseHits(*answer, skills);
      // An answer that reads but keeps no known skill is treated like a wrong format, and the next
      // model is asked.
      if (!hits || hits->empty()) {
        r.Tried.push_back(model + "（返回格式不对）");
        continue;
      }
      r.Hits = std::move(*hits);
      r.Model = model;
      r.Elapsed = elapsedText(start, milliseconds(10));
      return r;
    }
  }
  // Reached when AI is off or every model failed; Tried then records why each model gave nothing.
  r.Hits = keywordRank(skills, q);
  r.Fallback = true;
  r.Elapsed = elapsedText(start, milliseconds(10));
  return r;
}

// ---- the skill explainer ---------------------------------------------------

// The explainer's system text: fourteen lines, no line feed after the last.
const char* const kExplainSystem = R"(把一份写给模型读的技能说明书，转写成结构化的中文说明。)"
                                   "\n"
                                   "\n"
                                   R"(输出严格的 JSON，不要任何其它文字：)"
                                   "\n"
                                   R"({"what":"…","when":"…","need":"…","how":"…","caveat":"…"})"
                                   "\n"
                                   "\n"
                                   R"(what   这个技能到底做什么，一到两句，用具体的动词，别复述标题)"
                                   "\n"
                                   R"(when   什么情况下该用它、什么情况下不该用)"
                                   "\n"
                                   R"(need   使用前需要准备什么（文件、设备、账号、环境），没有就写"无特殊要求")"
                                   "\n"
                                   R"(how    大致的执行步骤，三到五步，每步一句，用换行分隔)"
                                   "\n"
                                   R"(caveat 值得提醒的坑或限制；确实没有就给空字符串)"
                                   "\n"
                                   "\n"
                                   R"(全部用中文。原文信息不足时，基于名称和已有内容做合理推断，)"
                                   "\n"
                                   R"(并在 what 的结尾加一句"（说明书内容较少，以上为根据现有信息的推断）"。)"
                                   "\n"
                                   R"(不要编造具体的文件名、命令、接口名。)";

// Every field is written, empty or not.
Json toJSON(const Explain& e) {
  Json j = Json::object();
  j["name"] = e.Name;
  j["what"] = e.What;
  j["when"] = e.When;
  j["need"] = e.Need;
  j["how"] = e.How;
  j["caveat"] = e.Caveat;
  j["model"] = e.Model;
  j["elapsed"] = e.Elapsed;
  j["thin"] = e.Thin;
  return j;
}

// name, model, elapsed and thin are read too, but ExplainSkill overwrites all four after a
// successful read.
Result<Explain> readExplain(const std::string& text) {
  Result<Json> doc = parseOne(text);
  if (!doc) return doc.error();
  Explain e;
  Outcome o = readFields(*doc, {{"name", into(e.Name)},
                                {"what", into(e.What)},
                                {"when", into(e.When)},
                                {"need", into(e.Need)},
                                {"how", into(e.How)},
                                {"caveat", into(e.Caveat)},
                                {"model", into(e.Model)},
                                {"elapsed", into(e.Elapsed)},
                                {"thin", into(e.Thin)}});
  if (!o) return o.error();
  return e;
}

std::string explainUserText(const Skill& s) {
  std::string body = s.body;
  // The body sent is cut at 6000 runes with a marker; Thin is judged later from the uncut body.
  if (runeCount(body) > 6000) body = cutRunes(body, 6000) + "\n…（正文过长，已截断）";
  std::string out = "技能名称：" + s.Name + "\n所属：" + s.Team + " / " + s.Category + "\n\n说明书原文：\n" + body;
  // The emptiness check runs on the possibly cut text.
  if (trimSpace(body).empty()) out += "\n（说明书正文为空）";
  return out;
}

Result<Explain> ExplainSkill(const Context& ctx, const AIConfig& ai, const Skill& s) {
  if (!ai.Enabled()) return Err("未配置模型服务");
  std::string user = explainUserText(s);
  auto start = std::chrono::steady_clock::now();
  Context budget = ctx.withTimeout(aiLimits().explainBudget);
  std::optional<Error> last;
  for (const auto& model : ai.Models) {
    // Unlike Ask, models left after the budget is spent are neither tried nor reported.
    if (budget.done()) break;
    Result<std::string> answer = ai.call(budget, model, kExplainSystem, user);
    if (!answer) {
      last = answer.error();
      continue;
    }
    Result<Explain> e = readExplain(trimJSON(*answer));
    if (!e) {
      last = Err("返回格式不对");
      continue;
    }
    // An answer with an empty what counts as failed, and the next model is tried.
    if (trimSpace(e->What).empty()) {
      last = Err("返回内容为空");
      continue;
    }
    // Name, Model, Thin and Elapsed always come from the service, replacing anything the model put
    // there.
    e->Name = s.Name;
    e->Model = model;
    e->Thin = runeCount(s.body) < 400;
    e->Elapsed = elapsedText(start, milliseconds(10));
    return std::move(*e);
  }
  // The error returned is the last model's; when no model was tried (empty list, or budget spent
  // before the first call) a generic one is used.
  if (last) return *last;
  return Err("模型服务不可用");
}
