#include "httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "logging.h"
#include "text.h"

namespace {

// Error bodies of failed answers are kept for the error text only; a server
// that sends megabytes of HTML with a 502 must not fill memory.
constexpr size_t kErrorBodyCap = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  Context::Clock::time_point deadline;
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  long status = 0;
  bool statusKnown = false;
  bool capped = false;      // maxBody reached: the rest is dropped on purpose
  bool sinkFailed = false;  // the caller's sink refused more bytes
  size_t kept = 0;          // body bytes delivered so far (body or sink)
};

bool is2xx(long s) { return s >= 200 && s <= 299; }

size_t onHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (hasPrefix(line, "HTTP/")) {
    // A new status line (after 100 Continue, or a proxy's answer) starts a
    // fresh header block; only the final one counts.
    t->resp->headers.clear();
    t->statusKnown = false;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = asciiLower(trimASCIISpace(line.substr(0, colon)));
  std::string value = trimASCIISpace(line.substr(colon + 1));
  if (!name.empty()) t->resp->headers.emplace(std::move(name), std::move(value));
  return n;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (!t->statusKnown) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    t->statusKnown = true;
  }
  bool toSink = t->req->sink && is2xx(t->status);
  size_t cap = t->req->maxBody;
  if (t->req->sink && !is2xx(t->status)) cap = std::min(cap, kErrorBodyCap);
  size_t room = cap > t->kept ? cap - t->kept : 0;
  size_t take = std::min(n, room);
  if (take > 0) {
    if (toSink) {
      if (!t->req->sink(data, take)) {
        t->sinkFailed = true;
        return 0;
      }
    } else {
      t->resp->body.append(data, take);
    }
    t->kept += take;
  }
  if (take < n) {
    // Everything wanted has arrived: stop reading instead of draining the
    // rest; Do reports this as a clean end.
    t->capped = true;
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The request's own time limit is curl's CURLOPT_TIMEOUT_MS; here only the
  // caller's context (its deadline or a cancel) stops the transfer.
  return t->ctx->done() ? 1 : 0;
}

// Rounded up, so that when curl's own timer fires the context has ended too.
long msLeft(Context::Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Context::Clock::now()).count() + 1;
  return left < 1 ? 1 : static_cast<long>(left);
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(HttpSettings s) : s_(s) { globalInit(); }

HttpClient::~HttpClient() {
  for (void* e : idle_) curl_easy_cleanup(static_cast<CURL*>(e));
}

void* HttpClient::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* e = idle_.back();
      idle_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void HttpClient::give(void* easy) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < s_.maxIdle) {
      idle_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(easy));
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  if (!s_.observe) return exchange(ctx, req);
  auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> r = exchange(ctx, req);
  s_.observe(req.url, r ? r->status : 0, !r, std::chrono::steady_clock::now() - start);
  return r;
}

Result<HttpResponse> HttpClient::exchange(const Context& ctx, const HttpRequest& req) {
  if (ctx.done()) return Err(ctx.err());
  CURL* easy = static_cast<CURL*>(take());
  if (!easy) return Err("无法创建 HTTP 连接");
  // Reset drops the previous request's options but keeps the handle's open
  // connection, which is what makes the pool reuse connections.
  curl_easy_reset(easy);

  HttpResponse resp;
  Transfer t;
  t.easy = easy;
  t.ctx = &ctx;
  t.req = &req;
  t.resp = &resp;
  auto ownLimit = Context::Clock::now() + s_.totalTimeout;
  bool ctxBinds = ctx.deadline() <= ownLimit;
  t.deadline = std::min(ctx.deadline(), ownLimit);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: custom headers (the GitLab token) would be
  // sent along to whatever host the Location names.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  auto connect = s_.connectTimeout;
  if (hasPrefix(asciiLower(req.url), "https:")) connect += s_.tlsTimeout;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, msLeft(t.deadline));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  // When a reused connection dies before any answer arrives, libcurl sends
  // the request again on a new one by itself ("Connection died, retrying a
  // fresh connect"). That is harmless for a GET but repeats a POST the peer
  // may already be acting on: a second model call, a second issue. Only a
  // reused connection is retried, so such requests always take a fresh one.
  if (req.method != "GET" && req.method != "HEAD") curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.c_str());
    }
  }

  curl_slist* headers = nullptr;
  bool hasAccept = false;
  for (const auto& [k, v] : req.headers) {
    if (asciiLower(k) == "accept") hasAccept = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Only the headers the caller names go out: no curl "Accept: */*", no
  // "Expect: 100-continue" round trip for larger bodies.
  if (!hasAccept) headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  give(easy);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.capped && !t.sinkFailed)) return resp;
  if (ctx.done()) return Err(ctx.err());
  if (rc == CURLE_OPERATION_TIMEDOUT && ctxBinds) return Err("context deadline exceeded");
  if (t.sinkFailed) return Err("接收方中止了传输");
  std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return Err(maskSecrets(trimASCIISpace(msg)));
}
