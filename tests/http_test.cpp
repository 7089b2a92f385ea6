// The HTTP front against raw sockets: what reaches a handler, what is refused
// before one runs, and what idle, slow and oversized clients can hold.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http.h"
#include "loopback.h"
#include "text.h"

namespace {

// Returns -1 when the loopback connect fails, so callers can assert on it. The receive timeout
// makes every later recv give up after 20 seconds instead of blocking.
int connectTo(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  // A test must never hang on a server that does not answer.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an error return rather than SIGPIPE, which would end the whole test process. Zero or
// negative from send gives false.
bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Both an orderly close (0) and an error, including the 20-second receive timeout (-1), end
    // the read, so the result is whatever arrived before either happened.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends raw bytes on a new connection and returns all that comes back.
std::string exchange(int port, const std::string& raw) {
  int fd = connectTo(port);
  // An empty answer makes statusOf return 0, so a failed connect shows up as a wrong status
  // instead of a crash.
  if (fd < 0) return "";
  // The send result is ignored on purpose: a server that refuses early and closes still has its
  // answer read and checked.
  sendAll(fd, raw);
  std::string got = readToEnd(fd);
  close(fd);
  return got;
}

// Reads the three digits at offset 9, so "HTTP/1.1 431 ..." gives 431. An answer without the
// prefix or shorter than 12 bytes, including the empty one, gives 0.
int statusOf(const std::string& answer) {
  if (!hasPrefix(answer, "HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Everything after the first blank line. For several answers on one connection that includes the
// later ones, which is why callers cut at the last status line first.
std::string bodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A real server on a free loopback port with a fixed route table. Going by the tests, a true
// second field lets "/dl/" match deeper paths, and a true fourth field lets "/quick" be answered
// while every worker hangs. The entry with the empty path is last and answers anything unmatched
// with "rest".
struct Front {
  explicit Front(HttpLimits lim = {}) {
    std::vector<HttpRoute> table = {
        {"/form", false, BodyKind::kForm, false,
         [this](const Request& req, Response& res) {
           // Counted so the refusal test can prove no handler ran.
           calls++;
           std::string out;
           // The tests expect keys in sorted order, e.g. "a=1;" before "who=...", even though
           // "who" was sent first.
           for (const auto& [k, v] : req.form) out += k + "=" + v + ";";
           res.set_content(out, "text/plain");
         }},
        {"/json", false, BodyKind::kJSON, false,
         [this](const Request& req, Response& res) {
           calls++;
           // Answers with the body's byte count, so "{}" is checked as "2".
           res.set_content(std::to_string(req.body.size()), "text/plain");
         }},
        {"/quick", false, BodyKind::kNone, true,
         [](const Request&, Response& res) { res.set_content("q", "text/plain"); }},
        {"/park", false, BodyKind::kNone, false,
         [this](const Request&, Response& res) {
           // Incremented before waiting, so a test can poll until all parked handlers are inside.
           parked++;
           std::unique_lock<std::mutex> lock(mu);
           // Blocks until release is set under mu, either by the test or by the destructor.
           cv.wait(lock, [this] { return release; });
           res.set_content("done", "text/plain");
         }},
        {"/stream", false, BodyKind::kNone, false,
         [](const Request& req, Response& res) {
           static const std::string text(100000, 'x');
           bool broken = req.params.count("broken") > 0;
           // Each call hands back up to 7000 bytes from offset; an empty view means the source has
           // nothing more. With "broken", offsets 0 to 49000 give 8 pieces (56000 bytes), and
           // offset 56000 gives the empty view, short of the 100000 promised.
           res.set_stream(text.size(), "text/plain", [broken](size_t offset) {
             if (broken && offset >= 50000) return std::string_view();
             return std::string_view(text).substr(offset, 7000);
           });
         }},
        {"/pieces", false, BodyKind::kNone, false,
         [](const Request& req, Response& res) {
           // A body in pieces of the sizes listed in the query, each piece one letter.
           auto text = std::make_shared<std::string>();
           // Cumulative end offsets of the pieces, shared with the source callback.
           auto ends = std::make_shared<std::vector<size_t>>();
           std::string sizes = req.params.count("sizes") ? req.params.find("sizes")->second : "";
           for (size_t pos = 0; pos < sizes.size();) {
             size_t comma = std::min(sizes.find(',', pos), sizes.size());
             // Piece i is filled with the letter 'a' + i % 26. For "5,3,1" the text is "aaaaabbbc"
             // and ends is {5, 8, 9}.
             text->append(std::stoul(sizes.substr(pos, comma - pos)), static_cast<char>('a' + ends->size() % 26));
             ends->push_back(text->size());
             pos = comma + 1;
           }
           res.set_stream(text->size(), "text/plain", [text, ends](size_t offset) {
             // upper_bound finds the first end greater than offset, so each call returns the rest
             // of the piece holding offset. For "0,0,9", ends is {0, 0, 9} and offset 0 gives end
             // 9, so the empty pieces are never returned.
             size_t end = *std::upper_bound(ends->begin(), ends->end(), offset);
             return std::string_view(*text).substr(offset, end - offset);
           });
         }},
        {"/chunks", false, BodyKind::kNone, false,
         [](const Request&, Response& res) {
           // The counter lives in a shared_ptr so every copy of the callback advances the same
           // count.
           auto n = std::make_shared<int>(0);
           res.set_stream(kUnknownLength, "text/plain", [n](size_t) {
             static const std::string words[] = {"one ", "two ", "three"};
             // The offset is ignored: three words in turn, then an empty view that ends the
             // unknown-length body.
             return *n < 3 ? std::string_view(words[(*n)++]) : std::string_view();
           });
         }},
        {"/dl/", true, BodyKind::kNone, false,
         [](const Request& req, Response& res) {
           std::string out = req.path + "|";
           for (const auto& [k, v] : req.params) out += k + "=" + v + ";";
           res.set_content(out, "text/plain");
         }},
        {"", false, BodyKind::kNone, false,
         [](const Request&, Response& res) { res.set_content("rest", "text/plain"); }},
    };
    // A server that lists a port of 0 gets a free port from the system; port() is read back after
    // start.
    http = std::make_unique<HttpServer>(table, lim);
    EXPECT_TRUE(http->listen("127.0.0.1", 0));
    http->start();
    port = http->port();
  }
  // Parked handlers are released before stop, so stop does not wait on threads blocked in cv.wait.
  ~Front() {
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    http->stop();
  }
  std::unique_ptr<HttpServer> http;
  int port = 0;
  // Atomic because the handlers run on server threads while the test reads them.
  std::atomic<int> calls{0}, parked{0};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; it is the predicate of cv.wait in the /park handler.
  bool release = false;
};

TEST(HttpFront, RefusesWhatNoHandlerMayRunOn) {
  HttpLimits lim;
  lim.maxBody = 1000;
  lim.maxHeaderFields = 20;
  lim.maxHeaderBytes = 4096;
  Front f(lim);
  std::string manyFields;
  // 30 extra fields plus Host gives 31, over the limit of 20. The other cases go over the limits
  // set above in the same way: a 5000-byte header against 4096, a 1001-byte body against 1000, and
  // a chunk sized 0x3e9 = 1001. "zz" is not a hex size.
  for (int i = 0; i < 30; i++) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"too many header fields", "GET /form HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n", 431},
      {"headers too large", "GET /form HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"request line too long", "GET /form?q=" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"body over the cap by its length",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
       "1001\r\n\r\n" +
           std::string(1001, 'a'),
       413},
      {"chunked body over the cap",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'a') + "\r\n0\r\n\r\n",
       413},
      {"malformed chunk size",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       400},
      {"multipart body to a form route",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
       "38\r\n\r\n--b\r\nContent-Disposition: form-data\r\n\r\n",
       415},
      {"json body to a form route",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"form body to a json route",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
       "3\r\n\r\na=b",
       415},
      {"garbage request line", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = exchange(f.port, c.raw);
    // On failure, only the first 200 bytes are printed, to keep the log readable.
    EXPECT_EQ(statusOf(got), c.status) << got.substr(0, 200);
    // Refusals are plain text a person can read.
    EXPECT_TRUE(contains(got, "Content-Type: text/plain; charset=utf-8")) << got.substr(0, 300);
    EXPECT_FALSE(bodyOf(got).empty());
  }
  // Zero means every case was refused before the /form or /json handler ran.
  EXPECT_EQ(f.calls.load(), 0);
}

TEST(HttpFront, HandlersGetTheWholeRequest) {
  Front f;
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
  } cases[] = {
      {"urlencoded form",
       "POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded; "
       "charset=UTF-8\r\nContent-Length: 28\r\n\r\nwho=%E9%98%BF%E6%98%8E+x&a=1",
       "a=1;who=阿明 x;"},
      {"chunked form",
       "POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n2\r\na=\r\n1\r\nb\r\n0\r\n\r\n",
       "a=b;"},
      {"expect continue",
       "POST /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nExpect: "
       "100-continue\r\nContent-Length: 2\r\n\r\n{}",
       "2"},
      {"empty body of another type",
       "POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"subtree route with decoded path and query",
       "GET /dl/%E6%96%87+a.zip?x=%2B1+2&y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "/dl/文+a.zip|x=+1 2;y=;"},
      {"fallback route", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "rest"},
  };
  // The cases include a text/plain body of length 0 to the form route: with no bytes there is
  // nothing to refuse, so it reaches the handler and gives an empty form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = exchange(f.port, c.raw);
    // With Expect: 100-continue the server first sends an interim "HTTP/1.1 100 Continue", so the
    // final answer is the last status line.
    size_t last = got.rfind("HTTP/1.1 ");  // after a 100 Continue comes the answer
    ASSERT_NE(last, std::string::npos) << got;
    EXPECT_EQ(statusOf(got.substr(last)), 200) << got;
    EXPECT_EQ(bodyOf(got.substr(last)), c.body);
  }
}

TEST(HttpFront, KeepAlivePipeliningAndHead) {
  Front f;
  int fd = connectTo(f.port);
  ASSERT_GE(fd, 0);
  // Two requests in one write, then a HEAD that closes.
  ASSERT_TRUE(sendAll(fd,
                      "GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                      "HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Reading to the end works only because the last request asks for Connection: close.
  std::string got = readToEnd(fd);
  close(fd);
  // The HEAD answer carries the Content-Length of the GET body but no body bytes. The first two
  // answers have no Connection header, and the connection stays open for the next request.
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nq"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nrest"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
}

TEST(HttpFront, StreamsBodiesAndCutsABrokenStream) {
  Front f;
  std::string whole = exchange(f.port, "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(whole), std::string(100000, 'x'));
  std::string cut = exchange(f.port, "GET /stream?broken=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The head still promises 100000 bytes, though the source stopped after 56000.
  EXPECT_TRUE(contains(cut, "Content-Length: 100000"));
  // The promised length is never padded or faked: the client sees a short body.
  EXPECT_LT(bodyOf(cut).size(), 100000u);

  // Small pieces ride behind the head and large ones follow; the bytes and
  // their order are what the source gave, whatever the mix.
  for (std::string sizes : {"5,3,1", "5,3,20000,7,30000,2", "40000", "0,0,9"}) {
    SCOPED_TRACE(sizes);
    std::string want;
    size_t i = 0;
    // Builds the expected body the same way the /pieces handler does.
    for (size_t pos = 0; pos < sizes.size(); i++) {
      size_t comma = std::min(sizes.find(',', pos), sizes.size());
      want.append(std::stoul(sizes.substr(pos, comma - pos)), static_cast<char>('a' + i % 26));
      pos = comma + 1;
    }
    const std::string raw = "GET /pieces?sizes=" + sizes + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string got = exchange(f.port, raw);
    EXPECT_TRUE(contains(got, "Content-Length: " + std::to_string(want.size()) + "\r\n")) << got.substr(0, 200);
    // Comparing with == keeps a failure message to the byte count instead of printing bodies of up
    // to 70000 bytes.
    EXPECT_TRUE(bodyOf(got) == want) << bodyOf(got).size() << " bytes";
  }

  // A stream that alone knows its end goes in chunks, or until the close for HTTP/1.0.
  std::string chunked = exchange(f.port, "GET /chunks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(contains(chunked, "Transfer-Encoding: chunked\r\n")) << chunked;
  // Chunk sizes are hex lengths, 4, 4 and 5, followed by the zero-length last chunk.
  EXPECT_EQ(bodyOf(chunked), "4\r\none \r\n4\r\ntwo \r\n5\r\nthree\r\n0\r\n\r\n");
  // HTTP/1.0 has no chunked encoding, so the server ends the body by closing, even though the
  // client asked for keep-alive.
  std::string old = exchange(f.port, "GET /chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(contains(old, "Connection: close\r\n")) << old;
  EXPECT_FALSE(contains(old, "Transfer-Encoding"));
  EXPECT_EQ(bodyOf(old), "one two three");
}

TEST(HttpFront, SilentAndDribblingClientsAreClosedAfterTheHeaderTime) {
  HttpLimits lim;
  // The whole header must arrive within 300 ms, however steadily bytes trickle in.
  lim.headerTimeout = std::chrono::milliseconds(300);
  Front f(lim);
  int silent = connectTo(f.port);
  int dribble = connectTo(f.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(dribble, 0);
  std::atomic<bool> done{false};
  // One byte every 50 ms would keep a per-read timer alive forever.
  std::thread feeder([&] {
    // No blank line ends this header. At 238 bytes and 50 ms each, sending would take about 12
    // seconds, far past the 300 ms limit.
    std::string req = "GET /quick HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(200, 'a');
    for (char c : req) {
      // Stops once the test is done or once the server has closed and send fails.
      if (done || send(dribble, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // An empty string means the server closed without sending a single byte.
  EXPECT_EQ(readToEnd(silent), "");
  EXPECT_EQ(readToEnd(dribble), "");
  done = true;
  feeder.join();
  close(silent);
  close(dribble);
  // Meanwhile and afterwards the server answers.
  EXPECT_EQ(statusOf(exchange(f.port, "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
}

TEST(HttpFront, QuickRoutesAndNewWorkersWhileHandlersHang) {
  Front f;
  std::vector<int> fds;
  for (int i = 0; i < 40; i++) {
    int fd = connectTo(f.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /park HTTP/1.1\r\nHost: x\r\n\r\n"));
    fds.push_back(fd);
  }
  while (f.parked < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // No request is queued for a worker even with 40 handlers blocked.
  EXPECT_EQ(f.http->load().waiting, 0u);
  // Both a quick route and one that needs a worker are answered.
  EXPECT_EQ(bodyOf(exchange(f.port, "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "q");
  // "/other" falls through to the catch-all route, which, unlike /quick, needs a worker.
  EXPECT_EQ(bodyOf(exchange(f.port, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "rest");
  // The 40 parked connections are still open and counted.
  EXPECT_GE(f.http->load().connections, 40u);
  {
    std::lock_guard<std::mutex> lock(f.mu);
    f.release = true;
  }
  // Released before the sockets close. The destructor would also release, but only after these
  // assertions.
  f.cv.notify_all();
  for (int fd : fds) close(fd);
}

TEST(HttpFront, ABusyPortIsNotShared) {
  // A route table with no entries is enough to bind a port.
  HttpServer first({});
  ASSERT_TRUE(first.listen("127.0.0.1", 0));
  HttpServer second({});
  // The port is already bound by the first server, so listen must fail, and its message names
  // bind.
  Outcome o = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(o);
  EXPECT_TRUE(contains(o.msg(), "bind")) << o.msg();
  // A port given by name instead of by number is refused.
  Outcome bad = listenOn(second, "127.0.0.1:http");
  EXPECT_FALSE(bad);
}

TEST(HttpFront, QueryAndPathDecoding) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1&b=%E4%B8%AD+x", {{"a", "1"}, {"b", "中 x"}}},
      {"a=%ZZ&&c", {{"a", "%ZZ"}, {"c", ""}}},
      {"q=pdf%2Breports&q=2", {{"q", "pdf+reports"}, {"q", "2"}}},
      {"tail=%4", {{"tail", "%4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Params p;
    // Going by the cases: '+' becomes a space, a malformed or cut-off escape stays as written, an
    // empty pair from "&&" is dropped, a key without '=' gets an empty value, and repeated keys
    // are all kept in their order.
    parseQuery(c.text, p);
    std::vector<std::pair<std::string, std::string>> got(p.begin(), p.end());
    EXPECT_EQ(got, c.want);
  }
  // In paths '+' stays '+', while %20 becomes a space, %2F becomes '/', and the malformed "%zz" is
  // kept as written.
  EXPECT_EQ(decodePath("/dl/a+b%20c%2F%zz"), "/dl/a+b c/%zz");
}

}  // namespace
