// The HTTP front: an event-driven HTTP/1.1 server. Connections wait in the
// event loop, not on threads, so idle, slow and dribbling clients cost a
// socket and a small buffer; a request reaches its handler only once it has
// been read whole within the header time limit and the size limits. Quick
// routes are answered on the event loop, the rest on a growing worker pool,
// so a handler that waits for GitLab or a model holds one worker, never the
// front.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// Header names compare without regard to ASCII letter case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;

// One request, read whole. Member names follow the common C++ HTTP libraries.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded ("+" stays "+")
  Params params;       // query values, decoded ("+" is a space)
  Params form;         // values of an urlencoded body, decoded
  Headers headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  int local_port = 0;
  int fd = -1;  // the connection's socket, open at least until the answer is written

  bool has_header(const std::string& key) const;
  // The id-th value of a header, or "".
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  size_t get_header_value_count(const std::string& key) const;
};

// The bytes of an answer body from offset on, as a view that stays valid until
// the next call. An empty view before the promised length ends the connection.
using BodySource = std::function<std::string_view(size_t offset)>;
// The length to give set_stream when only the source knows where the body
// ends: the answer is then sent in chunks, and an empty view ends it.
constexpr size_t kUnknownLength = static_cast<size_t>(-1);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is taken from here, piece by piece as the client reads,
  // instead of from `body`; large answers then need no copy per client.
  BodySource source;
  size_t sourceLength = 0;

  // Adds a header (a second Set-Cookie is a second header).
  void set_header(const std::string& key, const std::string& value);
  // Replaces the body and its content type.
  void set_content(std::string text, const std::string& type);
  void set_stream(size_t length, const std::string& type, BodySource src);
  // Location and status (302 unless a 3xx status is given).
  void set_redirect(const std::string& url, int status = 302);
};

// What a route reads from a request body. A body of another content type is
// refused with 415 before the handler runs.
enum class BodyKind { kNone, kForm, kJSON };

using HttpHandler = std::function<void(const Request&, Response&)>;

struct HttpRoute {
  std::string path;  // exact path; with prefix, every path that begins with it; "" takes the rest
  bool prefix = false;
  BodyKind body = BodyKind::kNone;
  // Answered on the event loop: only for handlers that never block and take
  // microseconds (no SQL, no network, no disk).
  bool quick = false;
  HttpHandler handler;
};

struct HttpLimits {
  std::chrono::milliseconds headerTimeout{10000};  // from the first byte of a request to its last header
  std::chrono::milliseconds idleTimeout{120000};   // a kept-alive connection waiting for its next request
  std::chrono::milliseconds bodyTimeout{60000};    // reading the body once the headers are in
  std::chrono::milliseconds writeStall{60000};     // a client that takes no bytes of an answer for this long
  size_t maxHeaderBytes = 64 * 1024;               // request line and headers together
  size_t maxHeaderFields = 100;
  size_t maxBody = 1 << 20;
  int ioThreads = 2;
  size_t maxWorkers = 512;
};

// What the front is doing now, for the status and metrics pages.
struct HttpLoad {
  size_t connections = 0;  // open now
  size_t waiting = 0;      // requests read whole and waiting for a worker
  size_t workers = 0;      // worker threads alive
};

// Called after every answer with the route's index (SIZE_MAX for a request
// refused before it reached a route), the status (499 when the client left
// before the end) and the time from the request's last byte to the answer's
// last byte. Must be cheap and thread-safe.
using HttpObserver = std::function<void(size_t route, int status, std::chrono::nanoseconds took)>;

class HttpServer {
 public:
  explicit HttpServer(std::vector<HttpRoute> routes, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (port 0 picks a free one). A port that
  // another process listens on is an error: the address is never shared.
  Outcome listen(const std::string& host, int port);
  int port() const;
  // Serves on the calling thread and the other event-loop threads until stop().
  void serve();
  // Serves on background threads and returns at once.
  void start();
  void stop();
  HttpLoad load() const;
  // Only before serve() or start(): the observer is read without a lock.
  void setObserver(HttpObserver fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" (":8080", "[::1]:80") and listens; "" host means all interfaces.
Outcome listenOn(HttpServer& srv, const std::string& addr);

// Query-string or form-body pairs, percent-decoded with "+" as a space;
// malformed escapes are kept as they stand.
void parseQuery(std::string_view text, Params& out);
// Percent-decoding of a path ("+" stays), malformed escapes kept.
std::string decodePath(std::string_view s);
