/*
 * Drives the web service through TestService and raw loopback sockets, checking the visitor cookie
 * and visit counts, client addresses taken from proxy headers, static and API routes, the status
 * document before a first sync, odd requests and the JSON writer. TestService owns a store that
 * the tests read back after each request, so the assertions look at stored users and events, not
 * only at responses. The last two tests build an HttpServer directly. One checks that a handler's
 * context ends when its client disconnects, the other that idle and blocked connections still
 * leave room for a new request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <random>

#include "jsonio.h"
#include "loopback.h"
#include "testservice.h"
#include "text.h"

namespace {

// Reads the header from a received response. It dereferences the result, so callers check
// ASSERT_TRUE(r) first; an absent header gives an empty string.
std::string setCookie(const httplib::Result& r) { return r->get_header_value("Set-Cookie"); }

TEST(Service, IssuesAndReusesTheVisitorCookie) {
  TestService svc;
  auto c = svc.client();
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  std::string sc = setCookie(r);
  ASSERT_TRUE(hasPrefix(sc, "tn_uid=")) << sc;
  // The value follows the seven-byte "tn_uid=" prefix and must be 32 lowercase hex characters.
  std::string uid = sc.substr(7, 32);
  for (char ch : uid) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  // Max-Age 31536000 seconds is 365 days; the cookie is HttpOnly and sent on same-site and
  // top-level requests.
  EXPECT_EQ(sc, "tn_uid=" + uid + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(svc.store->FindUser(uid)->Visits, 1);

  // Presenting the issued cookie gets no new Set-Cookie and raises the same user's visit count
  // from 1 to 2.
  auto again = c.Get("/", {{"Cookie", "tn_uid=" + uid}});
  EXPECT_EQ(setCookie(again), "");
  EXPECT_EQ(svc.store->FindUser(uid)->Visits, 2);
}

TEST(Service, CookieLengthDecidesAcceptance) {
  TestService svc;
  auto c = svc.client();
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {{std::string(31, 'a'), false},
               {std::string(33, 'a'), false},
               {std::string(32, 'Z'), true},
               {"!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", true}};
  // Only the length decides. With 31 or 33 characters a fresh cookie is issued. With 32 the value
  // is kept whatever it holds, upper-case letters and punctuation included, and a user is stored
  // under that exact value.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    auto r = c.Get("/api/index", {{"Cookie", "tn_uid=" + k.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(setCookie(r).empty(), k.accepted);
    if (k.accepted) {
      EXPECT_TRUE(svc.store->FindUser(k.value));
    }
  }
}

TEST(Service, PagesRecordVisitEventsAssetsDoNot) {
  TestService svc;
  auto c = svc.client();
  httplib::Headers h = {{"Cookie", "tn_uid=" + std::string(32, 'b')}};
  // Three requests raise Visits to 3, but only the two page requests add a "visit" event; the
  // stylesheet request does not.
  c.Get("/", h);
  c.Get("/nothing.html", h);
  c.Get("/app.css", h);
  auto counts = svc.store->CountEvents(0);
  EXPECT_EQ((*counts)["visit"], 2);
  EXPECT_EQ(svc.store->FindUser(std::string(32, 'b'))->Visits, 3);
}

// Rules the cases pin down: X-Real-IP, trimmed of spaces, wins over X-Forwarded-For. From
// X-Forwarded-For the last entry is used. A value that is not a bare address (words, a port,
// brackets, trailing text, an empty last entry) is refused whole rather than cleaned. X-Real-IP of
// "unknown" falls through to the forwarded list. With TrustProxy off, the headers are ignored.
TEST(Service, ClientAddressFromProxyHeaders) {
  struct Case {
    bool trust;
    httplib::Headers headers;
    std::string want;
  } cases[] = {
      {true, {{"X-Real-IP", " 10.9.9.9 "}, {"X-Forwarded-For", "10.0.0.1"}}, "10.9.9.9"},
      {true, {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.2"},
      {true, {{"X-Forwarded-For", "10.0.0.1, "}}, "127.0.0.1"},
      {false, {{"X-Real-IP", "10.9.9.9"}, {"X-Forwarded-For", "10.0.0.1"}}, "127.0.0.1"},
      {true, {{"X-Real-IP", "2001:db8::7"}}, "2001:db8::7"},
      // Only an address is taken from a header: this one would open the
      // hidden comment of a vote note and show an image.
      {true, {{"X-Real-IP", "1.1.1.1 --> ![x](http://evil.example/x.png) <!--"}}, "127.0.0.1"},
      {true, {{"X-Real-IP", "unknown"}, {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.2"},
      {true, {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2 <!--"}}, "127.0.0.1"},
      {true, {{"X-Forwarded-For", "[::1]:8080"}}, "127.0.0.1"},
      // The first header of a name counts, even when it is empty.
      {true, {{"X-Real-IP", ""}, {"X-Real-IP", "10.7.7.7"}}, "127.0.0.1"},
      {true, {{"X-Forwarded-For", ""}, {"X-Forwarded-For", "10.7.7.7"}}, "127.0.0.1"},
  };
  for (const auto& k : cases) {
    Config cfg;
    cfg.TrustProxy = k.trust;
    TestService svc(cfg);
    auto c = svc.client();
    auto h = k.headers;
    h.emplace("Cookie", "tn_uid=" + std::string(32, 'c'));
    c.Get("/api/index", h);
    SCOPED_TRACE(k.want);
    EXPECT_EQ(svc.store->FindUser(std::string(32, 'c'))->LastIP, k.want);
  }
}

TEST(Service, StaticRoutes) {
  TestService svc;
  auto c = svc.client();
  // The .html admin path redirects temporarily (302) to /admin.
  auto admin = c.Get("/admin.html");
  EXPECT_EQ(admin->status, 302);
  EXPECT_EQ(admin->get_header_value("Location"), "/admin");

  // An unknown API path gets a plain-text 404 with no-cache and nosniff headers.
  auto missing = c.Get("/api/nothing");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(missing->get_header_value("X-Content-Type-Options"), "nosniff");

  auto home = c.Get("/");
  EXPECT_EQ(home->status, 200);
  // The home page is no-store, so a browser refetches it on every visit.
  EXPECT_EQ(home->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(home->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(home->body, "<html"));

  // /index.html is a permanent (301) redirect to the root.
  auto redirect = c.Get("/index.html");
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/");

  auto js = c.Get("/js/main.js");
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // bytes=0-9 is inclusive, so 10 bytes come back with status 206.
  auto ranged = c.Get("/js/main.js", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, js->body.substr(0, 10));

  // A directory path under the static files answers with a listing that links each file.
  auto listing = c.Get("/js/");
  EXPECT_EQ(listing->status, 200);
  EXPECT_TRUE(contains(listing->body, "<a href=\"main.js\">main.js</a>"));
}

TEST(Service, StatusBeforeFirstSync) {
  Config cfg;
  cfg.AI.BaseURL = "http://127.0.0.1:9/v1";  // a base without models leaves AI off
  TestService svc(cfg);
  auto r = svc.client().Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto j = Json::parse(r->body);
  // Before any sync the status reports the syncing phase with a start-up message. It omits skills,
  // syncedAt and detail rather than sending them empty, reports AI and wishes as off, and sets no
  // cookie for this API call.
  EXPECT_EQ(j["phase"], "syncing");
  EXPECT_EQ(j["message"], "启动中…");
  EXPECT_FALSE(j.contains("skills"));
  EXPECT_FALSE(j.contains("syncedAt"));
  EXPECT_FALSE(j.contains("detail"));
  EXPECT_EQ(j["hasHistory"], false);
  EXPECT_EQ(j["ai"], false);
  EXPECT_EQ(j["wish"], false);
  EXPECT_TRUE(hasPrefix(j["version"].get<std::string>(), "0.3.0 · "));
  EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
}

// Requests the old front answered oddly: a page posted to without a length,
// and a search query of ten thousand characters.
TEST(Service, UnusualButHarmlessRequests) {
  TestService svc;
  svc.addSkill("team/cat/alpha", "---\nname: alpha\ndescription: d\n---\nbody\n");
  svc.publish();
  // Sent by hand on a raw socket, so the POST carries no Content-Length at all; the page must
  // still come back with 200.
  int fd = connectLoopback(svc.port);
  ASSERT_GE(fd, 0);
  // Connection: close makes the server end the connection, so the read loop below stops at end of
  // file.
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_GT(write(fd, post.data(), post.size()), 0);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_TRUE(hasPrefix(got, "HTTP/1.1 200 ")) << got.substr(0, 100);
  EXPECT_TRUE(contains(got, "<html"));

  // A 10000-character query matches nothing and yields an empty JSON array, not an error status.
  auto r = svc.client().Get("/api/search?q=" + std::string(10000, 'z'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]\n");
}

TEST(Service, AgentsTable) {
  TestService svc;
  // An empty text POST is enough; the four agents come in a fixed order.
  auto r = svc.client().Post("/api/env", "", "text/plain");
  auto j = Json::parse(r->body);
  ASSERT_EQ(j["agents"].size(), 4u);
  const char* ids[] = {"opencode", "codex", "pi", "claude-code"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(j["agents"][i]["id"], ids[i]);
  EXPECT_EQ(j["agents"][1]["invoke"], "$技能名\u3000或\u3000/skills");
  // 45 bytes cover `{"agents":[` (11), the id pair with its comma (17) and the name pair (17).
  // This pins the key order and shows the raw output has no whitespace.
  EXPECT_EQ(r->body.substr(0, 45), "{\"agents\":[{\"id\":\"opencode\",\"name\":\"OpenCode\"");
}

TEST(JSONWriter, EscapesHTMLAndSeparators) {
  Json j;
  // Keys are set in the order b, a, n and come out in that order, so the encoder keeps insertion
  // order.
  j["b"] = "<a href='x'>&</a>\u2028\u2029";
  j["a"] = Json::array();
  j["n"] = nullptr;
  EXPECT_EQ(encodeJSON(j),
            "{\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029\",\"a\":[],\"n\":null}");
  // An invalid byte is written as the UTF-8 replacement character U+FFFD.
  EXPECT_EQ(encodeJSON(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

// The text writer of hit lists must write every string exactly as the JSON
// encoder does: escapes, control characters, separators, invalid bytes.
TEST(JSONWriter, StringWriterMatchesTheEncoder) {
  // The pieces mix plain ASCII, characters the encoder escapes, control bytes, valid multi-byte
  // characters and broken or invalid byte sequences. Random joins therefore also put broken
  // sequences right next to valid ones.
  const char* const pieces[] = {"a",
                                "Z",
                                " ",
                                "\"",
                                "\\",
                                "/",
                                "<",
                                ">",
                                "&",
                                "\n",
                                "\r",
                                "\t",
                                "\b",
                                "\f",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\xc3\xa9",
                                "\xe6\x96\x87",
                                "\xf0\x9f\x98\x80",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xe2\x80\xa7",
                                "\xff",
                                "\xe6\x96",
                                "\x80",
                                "\xed\xa0\x80",
                                "\xc0\xaf"};
  const size_t count = sizeof pieces / sizeof pieces[0];
  // The fixed seed 5 makes every run build the same 3000 strings, each of 0 to 11 pieces.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; round++) {
    std::string s;
    size_t len = rng() % 12;
    for (size_t i = 0; i < len; i++) s += pieces[rng() % count];
    // Starting from "x" checks that appendJSONString appends to the buffer rather than replacing
    // it.
    std::string got = "x";
    appendJSONString(got, s);
    // goQuote prints the input with escapes, so a failure shows its exact bytes.
    EXPECT_EQ(got, "x" + encodeJSON(Json(s))) << goQuote(s);
  }
}

TEST(Service, LargeFormBodiesReachHandlers) {
  TestService svc;
  // 20000 bytes plus "rel=". Only the absence of a 413 is checked, not what the handler answers.
  std::string big(20000, 'x');
  auto r = svc.client().Post("/api/star", "rel=" + big, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 413);
}

// Work started for a request ends when its client goes away (a model call or
// a download then stops instead of running to its deadline).
TEST(Service, RequestContextEndsWhenTheClientLeaves) {
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  HttpServer http({{"/wait", false, BodyKind::kNone, false, [&](const Request& req, Response& res) {
                      // The 30-second deadline is far longer than the test's waits, so ctx.done()
                      // turning true here comes from the client leaving.
                      Context ctx = requestContext(req, std::chrono::seconds(30));
                      while (!ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      // seen is written under mu, and the test thread waits on cv until it becomes
                      // non-empty.
                      std::lock_guard<std::mutex> lock(mu);
                      seen = ctx.err();
                      cv.notify_all();
                      res.set_content("late", "text/plain");
                    }}});
  // Port 0 lets the system pick a free port, which is read back with http.port().
  ASSERT_TRUE(http.listen("127.0.0.1", 0));
  http.start();
  int fd = connectLoopback(http.port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(write(fd, req.data(), req.size()), 0);
  // The 50 ms pause gives the handler time to start before the socket closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(fd);
  std::unique_lock<std::mutex> lock(mu);
  // Waits at most 20 seconds and returns as soon as seen is set.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !seen.empty(); }));
  EXPECT_EQ(seen, "context canceled");
  lock.unlock();
  http.stop();
}

TEST(Service, NotStarvedByIdleConnectionsAndSlowHandlers) {
  TempDir tmp;
  auto st = OpenStore((tmp.path / "t.db").string());
  Config cfg;
  Server s(cfg, st->get(), nullptr, (tmp.path / "cache").string());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> parked{0};
  // The Server's real routes with /test/slow placed first, so that path is matched before any
  // other.
  std::vector<HttpRoute> table = routes(s);
  table.insert(table.begin(),
               HttpRoute{"/test/slow", false, BodyKind::kNone, false, [&](const Request&, Response& res) {
                           // parked counts handlers that have started. Each one then blocks on cv
                           // until release is set, holding its worker the whole time.
                           parked++;
                           std::unique_lock<std::mutex> lock(mu);
                           cv.wait(lock, [&] { return release; });
                           res.set_content("done", "text/plain");
                         }});
  HttpServer http(table);
  ASSERT_TRUE(http.listen("127.0.0.1", 0));
  http.start();
  int port = http.port();

  std::vector<int> fds;
  const std::string statusReq = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
  // These 100 connections each finish one status request, read the answer, and then stay open and
  // idle.
  for (int i = 0; i < 100; i++) {  // idle keep-alive connections after one request each
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(write(fd, statusReq.data(), statusReq.size()), 0);
    char buf[4096];
    ASSERT_GT(read(fd, buf, sizeof buf), 0);
    fds.push_back(fd);
  }
  // Another 100 connect and send nothing.
  for (int i = 0; i < 100; i++) {  // connections that never send a byte
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const std::string slowReq = "GET /test/slow HTTP/1.1\r\nHost: x\r\n\r\n";
  // 20 requests to the slow route, all left blocked in their handlers.
  for (int i = 0; i < 20; i++) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(write(fd, slowReq.data(), slowReq.size()), 0);
    fds.push_back(fd);
  }
  while (parked < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  httplib::Client c("127.0.0.1", port);
  // With 220 connections held, a new status request must still be answered within the 5-second
  // read timeout.
  c.set_read_timeout(5, 0);
  auto r = c.Get("/api/status");
  EXPECT_TRUE(r);
  if (r) {
    EXPECT_EQ(r->status, 200);
  }

  {
    // release is set under mu so a handler checking the predicate cannot miss it; the notify then
    // wakes all 20.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : fds) close(fd);
  http.stop();
}

}  // namespace
