// Outbound HTTP over libcurl, one long-lived client per peer (GitLab, the
// model gateway). Safe for concurrent use; idle connections are kept for
// reuse; no proxy is taken from the environment; every transfer honours the
// caller's Context (deadline and cancellation).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "context.h"
#include "result.h"

struct HttpSettings {
  std::chrono::milliseconds connectTimeout{4000};
  // libcurl's connect phase includes the TLS handshake: for https URLs the
  // connect limit is connectTimeout + tlsTimeout.
  std::chrono::milliseconds tlsTimeout{6000};
  std::chrono::milliseconds totalTimeout{60000};  // sending to the end of the body
  size_t maxIdle = 8;                             // idle connections kept for reuse
  // Told of every exchange: URL, status (0 on a transport failure), whether
  // it failed in transport, and its time. Must be cheap and thread-safe.
  std::function<void(const std::string& url, long status, bool failed, std::chrono::nanoseconds took)> observe;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Body bytes beyond this are dropped silently (the transfer still ends cleanly).
  size_t maxBody = SIZE_MAX;
  // When set and the status is 2xx, body bytes go here instead of into
  // HttpResponse::body; returning false aborts the transfer with an error.
  std::function<bool(const char*, size_t)> sink;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names, first value
  std::string body;

  std::string header(const std::string& lowerName) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings s = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Transport failures (refused, time-out, cancelled) are errors;
  // any HTTP status is a response. A request other than GET or HEAD goes out
  // on a fresh connection and so reaches the peer at most once.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);

 private:
  Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& req);
  void* take();           // an idle easy handle, or a new one
  void give(void* easy);  // back to the idle pool, or cleaned up beyond maxIdle
  HttpSettings s_;
  std::mutex mu_;  // guards idle_
  std::vector<void*> idle_;
};
