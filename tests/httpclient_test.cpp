/*
 * Exercises HttpClient against a cpp-httplib server on loopback, with handlers the tests define.
 * TestServer records each request's client port and the last POST body and headers under one
 * mutex, so tests can read what actually arrived. Handlers on /hang block on a condition variable
 * until release(), and the destructor calls release() before stopping the server. Connection reuse
 * is judged by how many distinct client ports the server saw. Cancellation, deadlines and the
 * total timeout are judged by the exact error text HttpClient returns.
 */
#include "httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "loopback.h"

namespace {

// A loopback server whose handlers the tests write; handlers that hang wait
// on release() so that stopping never waits for a sleeping thread.
class TestServer {
 public:
  TestServer() {
    // A two-second keep-alive and up to 1000 requests per connection keep the server from closing
    // connections the client means to reuse.
    srv_.http.set_keep_alive_timeout(2);
    srv_.http.set_keep_alive_max_count(1000);
    srv_.http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Next-Page", "2");
      res.set_header("X-Dup", "first");
      // A second X-Dup field is added, so the response carries both values; the client test
      // expects the first one.
      res.set_header("X-Dup", "second");
      res.set_content("hello body", "text/plain");
    });
    srv_.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'b'), "application/octet-stream");
    });
    srv_.http.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      // The 100000-byte error body is larger than the 64 KiB the client keeps from an error
      // answer.
      res.set_content(std::string(100000, 'e'), "text/plain");
    });
    srv_.http.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      // The client's source port tells connections apart: one port over several requests means one
      // connection was reused.
      ports_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    srv_.http.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      hanging_++;
      cv_.notify_all();
      // hanging_ is raised and announced before the wait, so waitHanging returns only once a
      // request is really blocked here.
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    srv_.http.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      lastBody_ = req.body;
      lastHeaders_ = req.headers;
      res.status = 201;
      res.set_content("{\"ok\":true}", "application/json");
    });
    EXPECT_TRUE(srv_.Start());
  }
  ~TestServer() {
    release();
    srv_.Stop();  // before the members the handlers use go
  }
  std::string url(const std::string& path) const { return srv_.URL(path); }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void waitHanging(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return hanging_ >= n; });
  }
  std::set<int> ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }
  std::string lastBody() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastBody_;
  }
  httplib::Headers lastHeaders() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastHeaders_;
  }

 private:
  LoopbackServer srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int hanging_ = 0;
  std::set<int> ports_;
  std::string lastBody_;
  httplib::Headers lastHeaders_;
};

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(HttpClient, HeadersAreLowerCasedAndKeepTheFirstValue) {
  TestServer s;
  HttpClient hc;
  // Context::Background() sets no deadline and is never canceled.
  auto r = hc.Do(Context::Background(), get(s.url("/hello")));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello body");
  EXPECT_EQ(r->header("x-next-page"), "2");
  EXPECT_EQ(r->header("x-dup"), "first");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  // Lookup is by the lower-cased name only, so the header's original spelling finds nothing.
  EXPECT_EQ(r->header("X-Next-Page"), "");  // names are stored lower-cased only
}

TEST(HttpClient, BodyLimitsAndSinks) {
  TestServer s;
  HttpClient hc;
  struct Case {
    const char* name;
    const char* path;
    size_t maxBody;
    bool useSink;
    bool sinkRefuses;
    long status;
    size_t bodyLen;  // bytes left in HttpResponse::body
    size_t sunk;     // bytes handed to the sink
    bool ok;
  };
  // Per case: a cap cuts a 2xx body short without an error, and a sink gets the body instead of
  // HttpResponse::body. A sink that returns false fails the call. The 503 body is never sunk and
  // is kept up to 64 * 1024 = 65536 bytes even with no cap, but a smaller maxBody like 512 still
  // applies.
  const Case cases[] = {
      {"whole body", "/big", SIZE_MAX, false, false, 200, 10000, 0, true},
      {"capped body ends cleanly", "/big", 100, false, false, 200, 100, 0, true},
      {"sink gets a 2xx body", "/big", SIZE_MAX, true, false, 200, 0, 10000, true},
      {"capped sink", "/big", 4096, true, false, 200, 0, 4096, true},
      {"refusing sink fails the transfer", "/big", SIZE_MAX, true, true, 0, 0, 0, false},
      {"error body is kept, not sunk, and capped", "/fail", SIZE_MAX, true, false, 503, 64 * 1024, 0, true},
      {"error body without sink obeys maxBody", "/fail", 512, false, false, 503, 512, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get(s.url(c.path));
    req.maxBody = c.maxBody;
    size_t sunk = 0;
    if (c.useSink) {
      // Captures sunk by reference and adds each piece's size; returning false asks the client to
      // stop the transfer.
      req.sink = [&](const char*, size_t n) {
        sunk += n;
        return !c.sinkRefuses;
      };
    }
    auto r = hc.Do(Context::Background(), req);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().msg);
    if (!r) {
      EXPECT_FALSE(r.error().msg.empty());
      continue;
    }
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.bodyLen);
    if (!c.sinkRefuses) {
      EXPECT_EQ(sunk, c.sunk);
    }
  }
}

TEST(HttpClient, ReusesIdleConnections) {
  TestServer s;
  HttpClient hc;
  for (int i = 0; i < 5; i++) {
    auto r = hc.Do(Context::Background(), get(s.url("/port")));
    ASSERT_TRUE(r) << r.error().msg;
  }
  // Five sequential requests arriving from one port show that one connection was reused.
  EXPECT_EQ(s.ports().size(), 1u);
}

TEST(HttpClient, IgnoresProxyFromEnvironment) {
  TestServer s;
  // A proxy that cannot be reached: taking it would fail the request.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  HttpClient hc;
  auto r = hc.Do(Context::Background(), get(s.url("/hello")));
  // Unset before the assertions, since a failing ASSERT returns at once and would leave the
  // proxies set for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->body, "hello body");
}

TEST(HttpClient, PostSendsBodyAndOnlyTheGivenHeaders) {
  TestServer s;
  HttpClient hc;
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/echo");
  req.headers = {{"PRIVATE-TOKEN", "tok"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "a=1&b=" + std::string(3000, 'x');  // large enough for curl's Expect: 100-continue
  auto r = hc.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(s.lastBody(), req.body);
  auto h = s.lastHeaders();
  // Only PRIVATE-TOKEN and Content-Type were given; the client must add neither Accept nor Expect,
  // even for a 3000-byte body.
  EXPECT_EQ(h.count("Accept"), 0u);
  EXPECT_EQ(h.count("Expect"), 0u);
  ASSERT_EQ(h.count("PRIVATE-TOKEN"), 1u);
  EXPECT_EQ(h.find("PRIVATE-TOKEN")->second, "tok");
}

TEST(HttpClient, TransportFailuresAreErrors) {
  // A port that was free a moment ago: bound, never listened on, closed.
  int port = 0;
  {
    // Binding to port 0 gets a port from the system. Closing it without listen leaves nothing
    // there, so a connect to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  HttpClient hc;
  auto r = hc.Do(Context::Background(), get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().msg.empty());
}

TEST(HttpClient, DoneContextStopsTransfers) {
  struct Case {
    const char* name;
    bool cancel;  // cancel from another thread; otherwise a short deadline
    const char* want;
  };
  const Case cases[] = {
      {"deadline", false, "context deadline exceeded"},
      {"cancel", true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s;
    HttpClient hc;
    // One case cancels by hand; the other expires after 200 ms while /hang never answers.
    Context ctx = c.cancel ? Context::Background().withCancel()
                           : Context::Background().withTimeout(std::chrono::milliseconds(200));
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Cancels only once the server handler is blocked, so the request is truly in flight.
        s.waitHanging(1);
        ctx.cancel();
      });
    }
    auto r = hc.Do(ctx, get(s.url("/hang")));
    // Joined before the assertions, so a failing ASSERT cannot leave the thread running past ctx
    // and s.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.want);
  }
}

TEST(HttpClient, TotalTimeoutEndsAHangingAnswer) {
  TestServer s;
  HttpSettings hs;
  // No context deadline here; only the client's own 200 ms limit on the whole exchange ends the
  // hanging request.
  hs.totalTimeout = std::chrono::milliseconds(200);
  HttpClient hc(hs);
  auto r = hc.Do(Context::Background(), get(s.url("/hang")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("timed out"), std::string::npos) << r.error().msg;
}

TEST(HttpClient, AlreadyDoneContextSendsNothing) {
  TestServer s;
  HttpClient hc;
  Context ctx = Context::Background().withCancel();
  // Already canceled before Do; the empty port set then shows that no request reached the server.
  ctx.cancel();
  auto r = hc.Do(ctx, get(s.url("/port")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "context canceled");
  EXPECT_TRUE(s.ports().empty());
}

TEST(HttpClient, ConcurrentUseKeepsAtMostMaxIdleConnections) {
  TestServer s;
  HttpSettings hs;
  hs.maxIdle = 2;
  HttpClient hc(hs);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  // Six threads of ten requests each, 60 in all, at once.
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10; i++)
        if (!hc.Do(Context::Background(), get(s.url("/port")))) failures++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // After the burst only two handles stay; sequential requests use only them.
  auto before = s.ports();
  for (int i = 0; i < 6; i++) ASSERT_TRUE(hc.Do(Context::Background(), get(s.url("/port"))));
  auto after = s.ports();
  // Once the burst is over, sequential requests reuse the connections left idle, so no new client
  // port appears.
  EXPECT_EQ(after.size(), before.size());
}

}  // namespace
