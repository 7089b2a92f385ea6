/*
 * Stands in for an HTTP chat-completions server in tests, with helpers that build canned answers
 * in the bodies and envelopes real backends send. ChatDouble runs a cpp-httplib server whose serve
 * records each POST as a ChatSeen under mu_ before choosing an answer. Paths other than the
 * prefixed completions path get a 404; otherwise pick checks the required key, walks the model's
 * script, then the fallback, then a model-not-found error. wait then applies the answer's delay or
 * hang on cv_. release and the destructor set the flags that end those waits, and the destructor
 * does so before stopping the server.
 */
#include "chat_double.h"

#include <nlohmann/json.hpp>

using OJson = nlohmann::ordered_json;

namespace chat {

// Sets only status and body; every other ChatAnswer field keeps its default.
ChatAnswer json(int status, const std::string& body) {
  ChatAnswer a;
  a.status = status;
  a.body = body;
  return a;
}

namespace {
// Builds a complete completion body with fixed ids and usage figures so that a parser meets every
// field a real response carries; content may be a string or null.
OJson completion(const OJson& content) {
  OJson msg = {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}, {"annotations", OJson::array()}};
  OJson choice = {{"index", 0}, {"message", msg}, {"logprobs", nullptr}, {"finish_reason", "stop"}};
  return OJson{{"id", "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT"},
               {"object", "chat.completion"},
               {"created", 1741569952},
               {"model", "gpt-4o-mini-2024-07-18"},
               {"choices", OJson::array({choice})},
               {"usage",
                {{"prompt_tokens", 57},
                 {"completion_tokens", 17},
                 {"total_tokens", 74},
                 {"prompt_tokens_details", {{"cached_tokens", 0}, {"audio_tokens", 0}}}}},
               {"service_tier", "default"},
               {"system_fingerprint", "fp_44709d6fcb"}};
}

// Unlisted statuses fall back by class: 429 gives BadRequestError, 503 gives InternalServerError.
const char* vllmType(int status) {
  switch (status) {
    case 400:
      return "BadRequestError";
    case 401:
      return "UnauthorizedError";
    case 404:
      return "NotFoundError";
    default:
      return status >= 500 ? "InternalServerError" : "BadRequestError";
  }
}

// Any status outside 401, 404 and 429 gives a null code, for example 500.
OJson openAICode(int status) {
  switch (status) {
    case 401:
      return "invalid_api_key";
    case 404:
      return "model_not_found";
    case 429:
      return "rate_limit_exceeded";
    default:
      return nullptr;
  }
}

// 429 gives requests, 503 gives server_error, and 403 gives invalid_request_error.
const char* openAIType(int status) {
  if (status == 429) return "requests";
  return status >= 500 ? "server_error" : "invalid_request_error";
}
}  // namespace

ChatAnswer content(const std::string& text) { return json(200, completion(text).dump()); }

ChatAnswer nullContent() { return json(200, completion(nullptr).dump()); }

// A 200 whose choices array is empty, built from a normal completion so that every other field is
// still present.
ChatAnswer emptyChoices() {
  OJson body = completion("");
  body["choices"] = OJson::array();
  return json(200, body.dump());
}

// Every dialect receives the same status and message but a different envelope. Some nest the
// fields under error, while VLLMLegacy puts them at the top level. code can be an int, a decimal
// string, an empty string or null, and param can be null, "None" or an empty string.
ChatAnswer error(Dialect d, int status, const std::string& message) {
  OJson body;
  switch (d) {
    case Dialect::OpenAI:
      body = {{"error",
               {{"message", message}, {"type", openAIType(status)}, {"param", nullptr}, {"code", openAICode(status)}}}};
      break;
    case Dialect::VLLM:
      body = {{"error", {{"message", message}, {"type", vllmType(status)}, {"param", nullptr}, {"code", status}}}};
      break;
    case Dialect::VLLMLegacy:
      body = {
          {"object", "error"}, {"message", message}, {"type", vllmType(status)}, {"param", nullptr}, {"code", status}};
      break;
    case Dialect::LiteLLM:
      body = {{"error", {{"message", message}, {"type", "None"}, {"param", "None"}, {"code", std::to_string(status)}}}};
      break;
    case Dialect::OneAPI:
      body = {{"error", {{"message", message}, {"type", "one_api_error"}, {"param", ""}, {"code", ""}}}};
      break;
    case Dialect::Ollama:
      body = {{"error", {{"message", message}, {"type", "api_error"}, {"param", nullptr}, {"code", nullptr}}}};
      break;
  }
  return json(status, body.dump());
}

// Here error is a bare string rather than an object.
ChatAnswer vllmUnauthorized() { return json(401, R"({"error":"Unauthorized"})"); }

// Statuses not listed fall through to Bad Gateway, so 502 gives the title "502 Bad Gateway", and
// so would 418.
ChatAnswer nginx(int status) {
  std::string reason = status == 500   ? "Internal Server Error"
                       : status == 503 ? "Service Temporarily Unavailable"
                       : status == 504 ? "Gateway Time-out"
                       : status == 413 ? "Request Entity Too Large"
                                       : "Bad Gateway";
  std::string title = std::to_string(status) + " " + reason;
  ChatAnswer a;
  a.status = status;
  a.contentType = "text/html";
  a.body = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n<hr><center>nginx/1.24.0</center>\r\n</body>\r\n</html>\r\n";
  return a;
}

// Status is left at its default, and the body is an HTML app shell instead of JSON.
ChatAnswer dashboard() {
  ChatAnswer a;
  a.contentType = "text/html; charset=utf-8";
  a.body =
      "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>One API</title>"
      "<script type=\"module\" crossorigin src=\"/assets/index-4f1c2a.js\"></script></head>"
      "<body><div id=\"root\"></div></body></html>";
  return a;
}

// A valid answer that is held back until release() or destruction.
ChatAnswer hang() {
  ChatAnswer a = content("{}");
  a.hang = true;
  return a;
}

// Takes the answer by value, so any canned answer can be wrapped with a delay.
ChatAnswer slow(ChatAnswer a, std::chrono::milliseconds d) {
  a.delay = d;
  return a;
}

}  // namespace chat

ChatDouble::ChatDouble(std::string prefix, int port) : prefix_(std::move(prefix)) {
  // Hanging requests each hold a worker; keep plenty so later ones still run.
  svr_.http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: an idle keep-alive connection would hold its
  // worker, and so the server's stop, for seconds.
  svr_.http.set_keep_alive_max_count(1);
  svr_.http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  svr_.Start(port);  // port() stays 0 when the port is taken
}

// Both flags are set under the lock and waiters are notified, so delayed and hanging requests
// return before Stop waits for its workers.
ChatDouble::~ChatDouble() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    released_ = true;
  }
  cv_.notify_all();
  svr_.Stop();
}

std::string ChatDouble::root() const { return svr_.URL(); }
std::string ChatDouble::base() const { return root() + prefix_; }

// Replacing a script also resets its turn counter, so the new script starts from its first answer.
void ChatDouble::script(const std::string& model, std::vector<ChatAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[model] = std::move(answers);
  turns_[model] = 0;
}

// Consulted only for models that have no script or an empty one.
void ChatDouble::fallback(std::function<ChatAnswer(const ChatSeen&)> f) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(f);
}

// An empty key turns the Authorization check off.
void ChatDouble::requireKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  key_ = key;
}

// released_ is never reset, so any hang answer served afterwards returns at once.
void ChatDouble::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<ChatSeen> ChatDouble::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<std::string> ChatDouble::modelsSeen() const {
  std::vector<std::string> out;
  for (const auto& s : seen()) out.push_back(s.model);
  return out;
}

// The key check comes before scripts, so even scripted models get a 401 on a wrong key. The
// fallback is copied under the lock but called after it is released, because a fallback that calls
// seen() would otherwise lock the non-recursive mu_ twice.
ChatAnswer ChatDouble::pick(const ChatSeen& seen) {
  std::function<ChatAnswer(const ChatSeen&)> fb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The header must equal "Bearer " plus the key exactly; the message depends on whether the
    // header was sent at all.
    if (!key_.empty() && seen.authorization != "Bearer " + key_) {
      return chat::error(chat::Dialect::OpenAI, 401,
                         seen.hasAuthorization
                             ? "Incorrect API key provided. You can find your API key at "
                               "https://platform.openai.com/account/api-keys."
                             : "You didn't provide an API key. You need to provide your API key in an "
                               "Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).");
    }
    auto it = scripts_.find(seen.model);
    if (it != scripts_.end() && !it->second.empty()) {
      size_t& turn = turns_[seen.model];
      // The turn is clamped to the last answer, so a script [A, B] answers A, B, B, B…
      ChatAnswer a = it->second[std::min(turn, it->second.size() - 1)];
      turn++;
      return a;
    }
    fb = fallback_;
  }
  if (fb) return fb(seen);
  return chat::error(chat::Dialect::OpenAI, 404,
                     "The model `" + seen.model + "` does not exist or you do not have access to it.");
}

void ChatDouble::wait(const ChatAnswer& a) {
  std::unique_lock<std::mutex> lock(mu_);
  // A delay ends early only on stopping_, so release() does not cut it short; a hang ends on
  // either flag. Both waits give up mu_ while blocked.
  if (a.delay.count() > 0) cv_.wait_for(lock, a.delay, [this] { return stopping_; });
  if (a.hang) cv_.wait(lock, [this] { return released_ || stopping_; });
}

void ChatDouble::serve(const httplib::Request& req, httplib::Response& res) {
  ChatSeen s;
  s.path = req.path;
  s.body = req.body;
  s.hasAuthorization = req.has_header("Authorization");
  s.authorization = req.get_header_value("Authorization");
  s.contentType = req.get_header_value("Content-Type");
  try {
    // A body that is not JSON throws and leaves model empty, so pick then looks up the script for
    // "" or falls back.
    auto j = nlohmann::json::parse(req.body);
    if (j.contains("model") && j["model"].is_string()) s.model = j["model"].get<std::string>();
    if (j.contains("messages") && j["messages"].is_array()) {
      const auto& m = j["messages"];
      // system and user come only from the first and second messages, and only when their content
      // is a string.
      if (m.size() > 0 && m[0].value("content", nlohmann::json()).is_string()) s.system = m[0]["content"];
      if (m.size() > 1 && m[1].value("content", nlohmann::json()).is_string()) s.user = m[1]["content"];
    }
  } catch (const std::exception&) {
    // recorded raw; the answer below is chosen by path and model alone
  }
  {
    // Recorded before any answer is chosen, so 404 paths and hanging requests still appear in
    // seen().
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(s);
  }
  ChatAnswer a;
  // The path must match exactly: with prefix /v1, only /v1/chat/completions reaches pick.
  if (req.path != prefix_ + "/chat/completions") {
    a = chat::json(404, R"({"detail":"Not Found"})");
  } else {
    a = pick(s);
  }
  // The wait happens before the response is filled, so the client sees nothing until the delay or
  // hang ends.
  wait(a);
  res.status = a.status;
  res.set_content(a.body, a.contentType.c_str());
}
