// A stand-in for an OpenAI-compatible chat gateway on loopback. It speaks
// POST {base}/chat/completions the way real gateways do: scripted answers per
// model (content, the error dialects of OpenAI, vLLM, LiteLLM, one-api and
// Ollama, proxy HTML pages, hangs), and it records every request it gets so
// tests can compare the exact prompts sent.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

// What the double answers to one request.
struct ChatAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // waits this long first (ended early by stop)
  bool hang = false;                   // waits until release() or stop, then answers
};

// Ready-made answers.
namespace chat {
// 200 with an OpenAI-shaped completion whose first choice carries text.
ChatAnswer content(const std::string& text);
// 200 with "content": null (a tool-call style answer).
ChatAnswer nullContent();
// 200 with "choices": [].
ChatAnswer emptyChoices();
// Any status with a JSON body of the caller's choosing.
ChatAnswer json(int status, const std::string& body);

// Error bodies in the shape each server family uses.
enum class Dialect { OpenAI, VLLM, VLLMLegacy, LiteLLM, OneAPI, Ollama };
ChatAnswer error(Dialect d, int status, const std::string& message);
// vLLM started with --api-key: 401 {"error":"Unauthorized"} (a bare string).
ChatAnswer vllmUnauthorized();
// nginx's HTML error page (text/html, CRLF lines), e.g. 502 or 504.
ChatAnswer nginx(int status);
// one-api's dashboard page answered with 200 for a wrong base path.
ChatAnswer dashboard();
// Never answers until released.
ChatAnswer hang();
// a, after waiting d.
ChatAnswer slow(ChatAnswer a, std::chrono::milliseconds d);
}  // namespace chat

// One request as the double received it.
struct ChatSeen {
  std::string path;
  std::string body;    // the raw request body
  std::string model;   // "model" of the body, "" when the body is not JSON
  std::string system;  // content of the first message
  std::string user;    // content of the second message
  bool hasAuthorization = false;
  std::string authorization;
  std::string contentType;
};

class ChatDouble {
 public:
  // Serves POST {prefix}/chat/completions on 127.0.0.1, at a free port when
  // port is 0. port() is 0 when the port could not be bound.
  explicit ChatDouble(std::string prefix = "/v1", int port = 0);
  // Releases every hang and stops the server.
  ~ChatDouble();
  ChatDouble(const ChatDouble&) = delete;
  ChatDouble& operator=(const ChatDouble&) = delete;

  int port() const { return svr_.Port(); }
  // "http://127.0.0.1:<port>" followed by the prefix.
  std::string base() const;
  // "http://127.0.0.1:<port>" alone.
  std::string root() const;

  // Answers for one model, used in turn; the last one repeats.
  void script(const std::string& model, std::vector<ChatAnswer> answers);
  // Answers for models without a script. Without it those get OpenAI's 404
  // "model_not_found".
  void fallback(std::function<ChatAnswer(const ChatSeen&)> f);
  // From now on only "Authorization: Bearer <key>" is accepted (401 otherwise).
  void requireKey(const std::string& key);
  // Ends every hang, now and later.
  void release();

  std::vector<ChatSeen> seen() const;
  // The models of the requests received, in order.
  std::vector<std::string> modelsSeen() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  ChatAnswer pick(const ChatSeen& seen);
  void wait(const ChatAnswer& a);

  LoopbackServer svr_;
  std::string prefix_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, std::vector<ChatAnswer>> scripts_;
  std::map<std::string, size_t> turns_;
  std::function<ChatAnswer(const ChatSeen&)> fallback_;
  std::string key_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<ChatSeen> seen_;
};
