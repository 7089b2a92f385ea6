// The chat client against a gateway double, lenient reading, the finder with
// its local ranking, and the explainer.
#include "ai.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "chat_double.h"
#include "text.h"

using namespace std::chrono_literals;

namespace {

struct SkillSpec {
  // Brace lists give three to six values; the rest keep their defaults.
  SkillSpec(std::string n, std::string d, std::string b, bool c = false, std::string dn = "", int len = -1)
      : name(std::move(n)), description(std::move(d)), body(std::move(b)), copy(c), dir(std::move(dn)), bodyLen(len) {}
  std::string name;
  std::string description;
  std::string body;
  bool copy;
  std::string dir;  // DirName; the name when empty
  int bodyLen;      // BodyLen; the body's size when negative
};

// Rel, Team, Category and Hash are derived from the name, so tests fill in only the spec fields.
std::shared_ptr<const Skill> makeSkill(const SkillSpec& want) {
  auto s = std::make_shared<Skill>();
  s->Name = want.name;
  s->DirName = want.dir.empty() ? want.name : want.dir;
  s->Rel = "team/cat/" + s->DirName;
  s->Team = "team";
  s->Category = "cat";
  s->Description = want.description;
  s->body = want.body;
  s->IsCopy = want.copy;
  // BodyLen can be set apart from the body, letting KeywordRank test the long-body weight with an
  // eight-byte body.
  s->BodyLen = want.bodyLen >= 0 ? want.bodyLen : static_cast<int>(want.body.size());
  s->Hash = "sha256:" + want.name;
  return s;
}

SkillList makeSkills(const std::vector<SkillSpec>& specs) {
  SkillList out;
  for (const auto& s : specs) out.push_back(makeSkill(s));
  return out;
}

// repeat("错", 40) is 40 code points but 120 bytes, the case that separates code-point counts from
// byte counts.
std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += piece;
  return out;
}

// An empty key sends no Authorization header at all.
AIConfig gatewayConfig(const ChatDouble& gw, std::vector<std::string> models, std::string key = "") {
  AIConfig ai;
  ai.BaseURL = gw.base();
  ai.APIKey = std::move(key);
  ai.Models = std::move(models);
  return ai;
}

// Restores the process-wide limits a test shrinks.
class AITest : public ::testing::Test {
 protected:
  // aiLimits() hands out a reference and setAIClientSettings changes the client settings, both
  // outliving one test, so each AITest puts the defaults back.
  void TearDown() override {
    aiLimits() = AILimits{};
    setAIClientSettings(defaultAIClientSettings());
  }
};

// Start of the error for a body that cannot be decoded as JSON; the rest is the decoder's own
// text, so tests check only this prefix and that more follows.
const char* const kNginxPrefix = "响应解析失败: ";

// ---------------------------------------------------------------------------
// call

TEST_F(AITest, CallReadsEveryGatewayDialect) {
  using chat::Dialect;
  struct Case {
    const char* name;
    ChatAnswer answer;
    bool ok;
    std::string want;     // answer text or whole error text
    bool prefix = false;  // want is only the error's beginning
  };
  const std::string longModelMsg = "The model `m` does not exist or you do not have access to it.";
  // A non-null error object's message wins, even with status 200 or beside choices, and is empty
  // when it has none; without one a non-2xx answer reads as "HTTP <status>"; a non-JSON body or a
  // wrong shape, such as a string error or content given as parts, gives the decoder prefix;
  // missing or empty choices give the no-content text; a null first choice reads as empty content.
  Case cases[] = {
      {"openai success", chat::content("{\"hits\":[]}"), true, "{\"hits\":[]}"},
      {"empty content", chat::content(""), true, ""},
      {"null content", chat::nullContent(), true, ""},
      {"openai 500", chat::error(Dialect::OpenAI, 500, "busy"), false, "busy"},
      {"openai 404 unknown model", chat::error(Dialect::OpenAI, 404, longModelMsg), false, longModelMsg},
      {"openai 429", chat::error(Dialect::OpenAI, 429, "Rate limit reached for gpt-4.1"), false,
       "Rate limit reached for gpt-4.1"},
      {"vllm 404", chat::error(Dialect::VLLM, 404, "The model `foo` does not exist."), false,
       "The model `foo` does not exist."},
      {"vllm legacy flat error", chat::error(Dialect::VLLMLegacy, 404, "gone"), false, "HTTP 404"},
      {"vllm bare string error", chat::vllmUnauthorized(), false, kNginxPrefix, true},
      {"litellm 400", chat::error(Dialect::LiteLLM, 400, "Invalid model name passed in model=x"), false,
       "Invalid model name passed in model=x"},
      {"one-api 503", chat::error(Dialect::OneAPI, 503, "当前分组 default 下对于模型 m 无可用渠道"), false,
       "当前分组 default 下对于模型 m 无可用渠道"},
      {"ollama 404", chat::error(Dialect::Ollama, 404, "model \"llama3\" not found, try pulling it first"), false,
       "model \"llama3\" not found, try pulling it first"},
      {"one-api error with 200", chat::error(Dialect::OneAPI, 200, "无效的令牌"), false, "无效的令牌"},
      {"error wins over choices",
       chat::json(200, R"({"error":{"message":"quota"},"choices":[{"message":{"content":"x"}}]})"), false, "quota"},
      {"error object without message", chat::json(500, R"({"error":{}})"), false, ""},
      {"null error is no error", chat::json(200, R"({"error":null,"choices":[{"message":{"content":"x"}}]})"), true,
       "x"},
      {"empty object with 404", chat::json(404, "{}"), false, "HTTP 404"},
      {"nginx 502 page", chat::nginx(502), false, kNginxPrefix, true},
      {"nginx 504 page", chat::nginx(504), false, kNginxPrefix, true},
      {"dashboard with 200", chat::dashboard(), false, kNginxPrefix, true},
      {"empty body", chat::json(200, ""), false, kNginxPrefix, true},
      {"empty choices", chat::emptyChoices(), false, "没有返回内容"},
      {"no choices", chat::json(200, "{}"), false, "没有返回内容"},
      {"null choice", chat::json(200, R"({"choices":[null]})"), true, ""},
      {"keys in any case", chat::json(200, R"({"CHOICES":[{"Message":{"Content":"x"}}]})"), true, "x"},
      {"content as parts", chat::json(200, R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})"), false,
       kNginxPrefix, true},
      {"only the first value is read", chat::json(200, R"({"choices":[{"message":{"content":"x"}}]} trailing)"), true,
       "x"},
      {"only the first choice",
       chat::json(200, R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})"), true, "a"},
  };
  // Keys match in any case, text after the first JSON value is ignored, and only the first choice
  // counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatDouble gw;
    gw.script("m", {c.answer});
    // call belongs to AIConfig and takes a context, a model, the system text and the user text.
    Result<std::string> got = gatewayConfig(gw, {"m"}).call(Context::Background(), "m", "sys", "user");
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().msg);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else if (c.prefix) {
      EXPECT_TRUE(hasPrefix(got.error().msg, c.want)) << got.error().msg;
      EXPECT_GT(got.error().msg.size(), c.want.size()) << "the decoder's message is missing";
    } else {
      EXPECT_EQ(got.error().msg, c.want);
    }
  }
}

TEST_F(AITest, CallSendsTheExactBody) {
  ChatDouble gw;
  gw.script("qwen3.5", {chat::content("ok")});
  AIConfig ai = gatewayConfig(gw, {"qwen3.5"});
  ASSERT_TRUE(ai.call(Context::Background(), "qwen3.5", "系统 <b>&</b>", "问题\n第二行").has_value());
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"model":"qwen3.5","messages":[{"role":"system","content":"系统 \u003cb\u003e\u0026\u003c/b\u003e"},)"
            R"({"role":"user","content":"问题\n第二行"}],"temperature":0.1,"max_tokens":1200})");
  EXPECT_EQ(seen[0].contentType, "application/json");
}

TEST_F(AITest, CallSendsTheKeyOnlyWhenSet) {
  struct Case {
    const char* name;
    std::string key;
    bool wantHeader;
  };
  // An empty key means no header, not an empty Bearer value.
  const Case cases[] = {{"no key", "", false}, {"with key", "sk-test-123", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatDouble gw;
    gw.script("m", {chat::content("ok")});
    auto got = gatewayConfig(gw, {"m"}, c.key).call(Context::Background(), "m", "s", "u");
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    auto seen = gw.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hasAuthorization, c.wantHeader);
    if (c.wantHeader) {
      EXPECT_EQ(seen[0].authorization, "Bearer " + c.key);
    }
  }
}

TEST_F(AITest, CallWithTheWrongKeyGetsTheGatewaysMessage) {
  ChatDouble gw;
  // The double refuses any other key with its own message, which call returns as the error.
  gw.requireKey("right");
  gw.script("m", {chat::content("ok")});
  auto wrong = gatewayConfig(gw, {"m"}, "wrong").call(Context::Background(), "m", "s", "u");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(hasPrefix(wrong.error().msg, "Incorrect API key provided")) << wrong.error().msg;
  EXPECT_TRUE(gatewayConfig(gw, {"m"}, "right").call(Context::Background(), "m", "s", "u").has_value());
}

TEST(ChatURL, JoinsOnce) {
  struct Case {
    std::string base, want;
  };
  // Exactly one trailing slash is dropped before "/chat/completions" is added, so "gateway//"
  // keeps one slash and gives "gateway//chat/completions".
  const Case cases[] = {
      {"http://h/gateway/", "http://h/gateway/chat/completions"},
      {"http://h/gateway", "http://h/gateway/chat/completions"},
      {"http://h/gateway//", "http://h/gateway//chat/completions"},
      {"http://h:4000", "http://h:4000/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(chatURL(c.base), c.want);
  }
}

TEST_F(AITest, CallReachesTheJoinedPath) {
  struct Case {
    std::string suffix, wantPath;
    bool ok;
  };
  const Case cases[] = {
      {"/gateway/", "/gateway/chat/completions", true},
      {"/gateway", "/gateway/chat/completions", true},
      {"/gateway//", "/gateway//chat/completions", false},  // the double knows no such path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    // The double serves under /gateway; root() is its address without that path.
    ChatDouble gw("/gateway");
    gw.script("m", {chat::content("ok")});
    AIConfig ai;
    ai.BaseURL = gw.root() + c.suffix;
    ai.Models = {"m"};
    auto got = ai.call(Context::Background(), "m", "s", "u");
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().msg, "HTTP 404");  // FastAPI's {"detail":"Not Found"}
    }
    auto seen = gw.seen();
    // Even the failing path reaches the double exactly once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.wantPath);
  }
}

TEST_F(AITest, CallReturnsTransportErrorsUnchanged) {
  std::string deadBase;
  {
    // The double is destroyed at the end of the block, leaving deadBase at a port it no longer
    // serves.
    ChatDouble gone;
    deadBase = gone.base();
  }
  AIConfig dead;
  dead.BaseURL = deadBase;
  dead.Models = {"m"};
  auto refused = dead.call(Context::Background(), "m", "s", "u");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().msg.empty());
  // Transport errors keep their own text and never carry the decoder prefix.
  EXPECT_FALSE(hasPrefix(refused.error().msg, kNginxPrefix));

  // A hanging gateway ends at the caller's deadline.
  ChatDouble gw;
  gw.script("m", {chat::hang()});
  Context ctx = Context::Background().withTimeout(200ms);
  auto late = gatewayConfig(gw, {"m"}).call(ctx, "m", "s", "u");
  ASSERT_FALSE(late.has_value());
  EXPECT_FALSE(late.error().msg.empty());
  EXPECT_FALSE(hasPrefix(late.error().msg, kNginxPrefix));

  // And at the client's own limit when the caller has time to spare.
  HttpSettings quick = defaultAIClientSettings();
  quick.totalTimeout = 200ms;
  // Here the context has no deadline, so the client's 200 ms total limit ends the call; TearDown
  // restores the settings.
  setAIClientSettings(quick);
  auto slow = gatewayConfig(gw, {"m"}).call(Context::Background(), "m", "s", "u");
  ASSERT_FALSE(slow.has_value());
  EXPECT_FALSE(slow.error().msg.empty());
  EXPECT_FALSE(hasPrefix(slow.error().msg, kNginxPrefix));
  // Frees the handler the hang script still holds before gw is destroyed.
  gw.release();
}

// A gateway whose kept-alive connections die: it answers the first request
// on a connection and keeps the connection open; a second request on it is
// read in full and the connection closed without an answer, the way a
// gateway that crashes or restarts mid-request looks. Counts every request.
class DroppingGateway {
 public:
  // Binding port 0 lets the system choose; getsockname reads the chosen port back.
  DroppingGateway() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      // The loop ends when accept fails, which the destructor causes by shutting the listening
      // socket down.
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        // Each connection gets its own worker; conns_ and workers_ are read again in the
        // destructor.
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~DroppingGateway() {
    // Order matters: joining the acceptor first means no connection is added once the lock below
    // is taken, and shutting each connection makes blocked recv calls return so workers can be
    // joined before their descriptors are closed.
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) close(c);
  }
  // serve ignores the path, so /v1 only gives the client a base to join onto.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int requests() const { return requests_.load(); }

 private:
  // Reads one request (headers and a Content-Length body); false at the end.
  static bool readRequest(int c, std::string& buf) {
    size_t end;
    char chunk[4096];
    // Reads until the blank line ending the headers; the buffer may already hold bytes of the next
    // request.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t length = 0;
    // Headers are lower-cased so the match ignores case; 15 is the length of "content-length:" and
    // stoul skips the spaces after it. A missing header means no body.
    std::string head = asciiLower(buf.substr(0, end));
    if (size_t at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    while (buf.size() < end + 4 + length) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // Only the consumed request is erased, so bytes of a following one stay for the next call.
    buf.erase(0, end + 4 + length);
    return true;
  }
  void serve(int c) {
    const std::string body = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    std::string buf;
    // n counts requests on this connection: the first gets the answer, a second is counted and the
    // connection closed unanswered.
    for (int n = 0; readRequest(c, buf); n++) {
      // Counted before the break, so a resent request shows up in requests().
      requests_++;
      if (n > 0) break;  // the kept-alive connection dies without a word
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    shutdown(c, SHUT_RDWR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

TEST_F(AITest, EachCallReachesTheGatewayOnce) {
  DroppingGateway gw;
  AIConfig ai;
  ai.BaseURL = gw.base();
  ai.Models = {"m"};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Each call has 10 s; three successful calls and a count of 3 mean no request reached the
    // gateway twice.
    auto r = ai.call(Context::Background().withTimeout(10s), "m", "s", "u");
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(*r, "ok");
  }
  // libcurl on its own sends a request again when a reused connection dies
  // unanswered: each time the gateway would run the model twice.
  EXPECT_EQ(gw.requests(), 3);
}

TEST(AIClient, Limits) {
  // Defaults: connect 3 s, TLS 5 s, total 20 s; asking has a 45 s budget and 60 s per request,
  // explaining 60 s and 90 s, advising 90 s per request.
  HttpSettings s = defaultAIClientSettings();
  EXPECT_EQ(s.connectTimeout, 3000ms);
  EXPECT_EQ(s.tlsTimeout, 5000ms);
  EXPECT_EQ(s.totalTimeout, 20000ms);
  AILimits l;
  EXPECT_EQ(l.askBudget, 45s);
  EXPECT_EQ(l.askRequest, 60s);
  EXPECT_EQ(l.explainBudget, 60s);
  EXPECT_EQ(l.explainRequest, 90s);
  EXPECT_EQ(l.adviseRequest, 90s);
}

// ---------------------------------------------------------------------------
// small helpers

TEST(TrimJSON, CutsTheOutermostObject) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The text from the first '{' through the last '}' is kept after fences and white space, U+3000
  // included, are removed; with one kind of brace the cut starts or ends at it, with none the
  // trimmed text is returned, and two objects stay joined since the last brace closes the second.
  const Case cases[] = {
      {"fence", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"fence without tag, CRLF", "```\r\n{\"a\":1}\r\n```\r\n", "{\"a\":1}"},
      {"remarks around, nested kept", "好的：{\"a\":{\"b\":2}} 以上", "{\"a\":{\"b\":2}}"},
      {"spaces", "  \n {\"a\":1}\t ", "{\"a\":1}"},
      {"ideographic spaces", "\u3000{\"a\":1}\u3000", "{\"a\":1}"},
      {"no braces", "没有结果", "没有结果"},
      {"no braces, trimmed", "  没有结果 ", "没有结果"},
      {"only a closing brace", "x}y", "x}"},
      {"only an opening brace", "x{y", "{y"},
      {"two objects stay two", "{\"a\":1} {\"b\":2}", "{\"a\":1} {\"b\":2}"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimJSON(c.in), c.want);
  }
}

TEST(ShortErr, CutsAtFortyCodePoints) {
  struct Case {
    std::string in, want;
  };
  const std::string a40(40, 'a');
  const std::string zh40 = repeat("错", 40);
  // Forty code points are kept whole; one more gives the first forty and "…", for Chinese as for
  // ASCII, from a string or from an Err.
  const Case cases[] = {
      {"", ""}, {a40, a40}, {a40 + "b", a40 + "…"}, {zh40, zh40}, {zh40 + "误", zh40 + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortErr(c.in), c.want);
    EXPECT_EQ(shortErr(Err(c.in)), c.want);
  }
}

TEST(ElapsedTexts, GoDurationForm) {
  struct Case {
    std::chrono::nanoseconds d, unit;
    std::string want;
  };
  // Rounding then Go-style text: 4 ms to 10 ms is 0, printed "0s"; 1255 ms gives 1.26s, so a half
  // rounds up; 62500 ms is 1m2.5s; 7431400 µs to 1 ms is 7.431s.
  const Case cases[] = {
      {0ns, 10ms, "0s"},         {4ms, 10ms, "0s"},          {850ms, 10ms, "850ms"},
      {1254ms, 10ms, "1.25s"},   {1255ms, 10ms, "1.26s"},    {12s, 10ms, "12s"},
      {62500ms, 10ms, "1m2.5s"}, {7431400us, 1ms, "7.431s"}, {3420ms, 10ms, "3.42s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(roundDuration(c.d, c.unit)), c.want);
  }
}

// ---------------------------------------------------------------------------
// lenient reading

TEST(LenientReading, Explain) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string what, caveat;
    bool thin = false;
  };
  // Keys match in any case and a later duplicate wins; unknown keys are skipped and null leaves a
  // field empty; a wrong type, a top-level array or string, a second value or non-JSON fails,
  // while a top-level null reads as an empty Explain; an invalid byte becomes U+FFFD, EF BF BD in
  // UTF-8.
  const Case cases[] = {
      {"plain", R"({"what":"w","caveat":"c"})", true, "w", "c"},
      {"keys in any case", R"({"WHAT":"w","Caveat":"c"})", true, "w", "c"},
      {"unknown keys ignored", R"({"what":"w","extra":[1,{"x":2}],"score":0.5})", true, "w", ""},
      {"null leaves empty", R"({"what":null,"caveat":"c"})", true, "", "c"},
      {"later key wins", R"({"what":"a","What":"b"})", true, "b", ""},
      {"bool read", R"({"what":"w","thin":true})", true, "w", "", true},
      {"number where text belongs", R"({"what":5})", false, "", ""},
      {"object where text belongs", R"({"what":{"t":"x"}})", false, "", ""},
      {"string where bool belongs", R"({"what":"w","thin":"yes"})", false, "", ""},
      {"array at the top", R"([{"what":"w"}])", false, "", ""},
      {"string at the top", R"("what")", false, "", ""},
      {"null at the top", "null", true, "", ""},
      {"two values", R"({"what":"a"} {"what":"b"})", false, "", ""},
      {"not JSON", "what: w", false, "", ""},
      {"invalid UTF-8 read as U+FFFD", "{\"what\":\"a\xff\"}", true, "a\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Explain> e = readExplain(c.text);
    ASSERT_EQ(e.has_value(), c.ok) << (e ? "" : e.error().msg);
    // Every failure carries a message.
    if (!c.ok) {
      EXPECT_FALSE(e.error().msg.empty());
      continue;
    }
    EXPECT_EQ(e->What, c.what);
    EXPECT_EQ(e->Caveat, c.caveat);
    EXPECT_EQ(e->Thin, c.thin);
  }
}

TEST(LenientReading, FirstValueOnly) {
  // parseFirst stops after the first value while parseOne refuses anything after it; neither error
  // starts with the library's "[json.exception" tag.
  auto first = parseFirst(R"({"a":1}{"b":2})");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->dump(), R"({"a":1})");
  EXPECT_FALSE(parseOne(R"({"a":1}{"b":2})").has_value());
  auto bad = parseFirst("<html>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(hasPrefix(bad.error().msg, "[json.exception")) << bad.error().msg;
}

// ---------------------------------------------------------------------------
// catalog and bigrams

TEST(BuildCatalog, OneLinePerNonCopySkill) {
  const std::string d200 = repeat("说", 200);
  // Copies are left out, an empty description becomes the placeholder, 200 characters are cut to
  // 160 plus "…", and only "\n" becomes a space, so "\r\n" leaves "\r ".
  SkillList skills = makeSkills({
      {"pdf-tools", "处理 PDF", ""},
      {"empty-desc", "", ""},
      {"long-desc", d200, ""},
      {"lines", "第一行\n第二行\r\n第三行", ""},
      {"a-copy", "copy", "", true},
  });
  EXPECT_EQ(buildCatalog(skills),
            "pdf-tools | team/cat | 处理 PDF\n"
            "empty-desc | team/cat | （无说明）\n"
            "long-desc | team/cat | " +
                repeat("说", 160) +
                "…\n"
                "lines | team/cat | 第一行 第二行\r 第三行\n");
  EXPECT_EQ(buildCatalog({}), "");
}

TEST(Bigrams, PairsWithoutWhiteSpace) {
  struct Case {
    std::string in;
    std::set<std::string> want;
  };
  // Adjacent code-point pairs within each white-space run, U+3000 included, gathered in a set so
  // "pdfpdf" gives three; a one-character input yields itself, but one-character runs among
  // others, as in "a b", yield nothing.
  const Case cases[] = {
      {"模型 调用", {"模型", "调用"}},
      {"PDF", {"PD", "DF"}},
      {"pdfpdf", {"pd", "df", "fp"}},
      {"a b", {}},
      {"a", {"a"}},
      {"文", {"文"}},
      {"", {}},
      {"ab\u3000cd", {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bigrams(c.in), c.want);
  }
}

// ---------------------------------------------------------------------------
// local ranking

TEST(KeywordRank, ScoresByBestField) {
  struct Case {
    const char* name;
    SkillSpec skill;
    double want;
  };
  // Weights are 10 for name or directory, 4 description, 1 body and 0.75 for a BodyLen over 4000;
  // the expected values fit the mean over query bigrams of the best field holding each: pd in the
  // name and df only in the description give (10 + 4) / 2 = 7, while "pdf" everywhere still gives
  // 10.
  const Case cases[] = {
      {"both bigrams in the name", {"pdf-tools", "", ""}, 10},
      {"in the directory name", {"tools", "", "", false, "PDF-dir"}, 10},
      {"in the description", {"tools", "Merge PDF files", ""}, 4},
      {"in the body", {"tools", "", "uses pdf"}, 1},
      {"in a long body", {"tools", "", "uses pdf", false, "", 4001}, 0.75},
      {"body of exactly 4000 bytes", {"tools", "", "uses pdf", false, "", 4000}, 1},
      {"name beats description", {"pdf", "pdf pdf", "pdf"}, 10},
      {"one bigram in each field", {"pd-x", "df", ""}, 7},
      {"nothing", {"tools", "other", "body"}, 0},
  };
  // "PDF" lower-cased gives the query bigrams {pd, df}.
  std::set<std::string> q = bigrams(toLower("PDF"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(keywordScore(*makeSkill(c.skill), q), c.want);
  }
}

TEST(KeywordRank, TopFiveLabelledByPosition) {
  // Copies and zero scores are never ranked, equal scores keep catalog order, and labels follow
  // position, so h-desc scores 4 yet gets the last label.
  SkillList skills = makeSkills({
      {"a-body", "", "pdf"},         // 1
      {"b-desc", "pdf", ""},         // 4
      {"c-copy-pdf", "", "", true},  // copy: never ranked
      {"d-pdf", "", ""},             // 10
      {"e-desc", "pdf", ""},         // 4, after b-desc
      {"f-none", "", ""},            // 0
      {"g-body", "", "pdf"},         // 1
      {"h-desc", "pdf", ""},         // 4
  });
  auto hits = keywordRank(skills, "PDF");
  std::vector<std::string> names, scores;
  for (const auto& h : hits) {
    names.push_back(h.Name);
    scores.push_back(h.Score);
    EXPECT_EQ(h.Reason, "本地关键词匹配 —— 模型服务不可用，已退回离线检索");
  }
  // Only the top five return: g-body, also scoring 1, is sixth.
  EXPECT_EQ(names, (std::vector<std::string>{"d-pdf", "b-desc", "e-desc", "h-desc", "a-body"}));
  EXPECT_EQ(scores, (std::vector<std::string>{"高", "中", "中", "低", "低"}));
}

TEST(KeywordRank, ShortAndEmptyQuestions) {
  SkillList skills = makeSkills({{"图表", "", ""}, {"other", "画图", ""}, {"ab", "", ""}});
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"图", {"图表", "other"}},  // a one-character question matches on itself
      {"a b", {}},                // no bigrams at all
      {"", {}},
      {"AB", {"ab"}},  // the question is lower-cased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    std::vector<std::string> got;
    for (const auto& h : keywordRank(skills, c.q)) got.push_back(h.Name);
    EXPECT_EQ(got, c.want);
  }
}

// ---------------------------------------------------------------------------
// parseHits

TEST(ParseHits, KeepsKnownNamesInOrder) {
  SkillList skills = makeSkills({{"a", "", ""},
                                 {"b", "", ""},
                                 {"c", "", ""},
                                 {"d", "", ""},
                                 {"e", "", ""},
                                 {"f", "", ""},
                                 {"g", "", ""},
                                 {"h", "", ""},
                                 {"copy", "", "", true}});
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::vector<std::string> want;
  };
  // A name must equal a skill's name exactly; copies count, unknown names are dropped, order and
  // duplicates are kept with no cap at five, and an empty list still succeeds; prose, a non-list
  // hits or a non-text name fail.
  const Case cases[] = {
      {"fenced", "```json\n{\"hits\":[{\"name\":\"b\",\"score\":\"高\",\"reason\":\"r\"}]}\n```", true, {"b"}},
      {"unknown dropped", R"({"hits":[{"name":"zz"},{"name":"a"}]})", true, {"a"}},
      {"case and spaces matter", R"({"hits":[{"name":"A"},{"name":" a"}]})", true, {}},
      {"duplicates kept", R"({"hits":[{"name":"a"},{"name":"a"}]})", true, {"a", "a"}},
      {"eight kept",
       R"({"hits":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"},{"name":"f"},{"name":"g"},{"name":"h"}]})",
       true,
       {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"copies count as known", R"({"hits":[{"name":"copy"}]})", true, {"copy"}},
      {"empty list", R"({"hits":[]})", true, {}},
      {"keys in any case", R"({"Hits":[{"NAME":"c"}]})", true, {"c"}},
      {"prose", "这个问题适合用 a 技能", false, {}},
      {"hits not a list", R"({"hits":{"name":"a"}})", false, {}},
      {"name not text", R"({"hits":[{"name":1}]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseHits(c.answer, skills);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    std::vector<std::string> names;
    for (const auto& h : *got) names.push_back(h.Name);
    EXPECT_EQ(names, c.want);
  }
  // Score and reason are copied as given, even a score outside the three the prompt allows.
  auto scored = parseHits(R"({"hits":[{"name":"a","score":"极高","reason":"理由"}]})", skills);
  ASSERT_TRUE(scored.has_value());
  ASSERT_EQ(scored->size(), 1u);
  EXPECT_EQ((*scored)[0].Score, "极高");
  EXPECT_EQ((*scored)[0].Reason, "理由");
}

// ---------------------------------------------------------------------------
// Ask

const char* const kFinderPrompt =
    "你是技能检索助手。下面是全部可用技能的清单，每行格式为：\n"
    "名称 | 团队/分类 | 说明\n"
    "\n"
    "根据用户描述的问题，选出最相关的 3 到 5 个技能，按相关度从高到低排序。\n"
    "每个技能给一句推荐理由，说明它为什么适合用户这个问题，用中文，不要复述说明原文。\n"
    "如果某个技能是另一个的前置步骤或依赖，在理由里点明。\n"
    "\n"
    "只输出 JSON，不要任何其它文字，格式：\n"
    "{\"hits\":[{\"name\":\"技能名\",\"score\":\"高\",\"reason\":\"一句话理由\"}]}\n"
    "score 只能是 高 中 低 三者之一。name 必须与清单中的名称完全一致。\n"
    "\n"
    "【技能清单】\n";

// The copy stays out of the prompt's catalog and out of local ranking.
SkillList finderSkills() {
  return makeSkills({{"pdf-tools", "处理 PDF 文件", "merge pdf"},
                     {"can-log", "解析 CAN 日志", "blf asc"},
                     {"pdf-copy", "copy", "", true}});
}

const std::string kGoodHits =
    "```json\n{\"hits\":[{\"name\":\"pdf-tools\",\"score\":\"高\",\"reason\":\"合并 PDF\"}]}\n```";

TEST_F(AITest, AskSendsTheFinderPrompt) {
  ChatDouble gw;
  gw.script("m1", {chat::content(kGoodHits)});
  SkillList skills = finderSkills();
  // The question is trimmed before it is sent.
  AskResult r = Ask(Context::Background(), gatewayConfig(gw, {"m1"}), skills, "  合并两个 PDF \n");
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].system, std::string(kFinderPrompt) +
                                "pdf-tools | team/cat | 处理 PDF 文件\n"
                                "can-log | team/cat | 解析 CAN 日志\n");
  EXPECT_EQ(seen[0].user, "合并两个 PDF");
  EXPECT_EQ(r.Model, "m1");
  EXPECT_FALSE(r.Fallback);
  // Tried stays empty when the first model answers.
  EXPECT_TRUE(r.Tried.empty());
  ASSERT_EQ(r.Hits.size(), 1u);
  EXPECT_EQ(r.Hits[0].Name, "pdf-tools");
  EXPECT_EQ(r.Hits[0].Reason, "合并 PDF");
  EXPECT_FALSE(r.Elapsed.empty());
}

TEST_F(AITest, AskMovesOnFromEachKindOfFailure) {
  using chat::Dialect;
  struct Case {
    const char* name;
    ChatAnswer first;
    std::string note;  // the whole note, or its beginning when cut
    bool cut = false;  // the note ends in "…）" after 40 code points of error
  };
  const std::string unknown = "The model `m1` does not exist or you do not have access to it.";
  // Each failure notes the model with its error in full-width brackets; every unusable answer,
  // including hits left empty once unknown names are dropped, notes the same format message.
  const Case cases[] = {
      {"nginx 502", chat::nginx(502), "m1（响应解析失败: ", true},
      {"dashboard 200", chat::dashboard(), "m1（响应解析失败: ", true},
      {"vllm bare string error", chat::vllmUnauthorized(), "m1（响应解析失败: ", true},
      {"openai 500", chat::error(Dialect::OpenAI, 500, "busy"), "m1（busy）"},
      {"unknown model", chat::error(Dialect::OpenAI, 404, unknown), "m1（" + shortErr(unknown) + "）"},
      {"one-api 503", chat::error(Dialect::OneAPI, 503, "当前分组 default 下对于模型 m1 无可用渠道"),
       "m1（当前分组 default 下对于模型 m1 无可用渠道）"},
      {"flat 404", chat::error(Dialect::VLLMLegacy, 404, "gone"), "m1（HTTP 404）"},
      {"empty choices", chat::emptyChoices(), "m1（没有返回内容）"},
      {"prose", chat::content("我觉得 pdf-tools 最合适"), "m1（返回格式不对）"},
      {"empty content", chat::content(""), "m1（返回格式不对）"},
      {"empty hits", chat::content(R"({"hits":[]})"), "m1（返回格式不对）"},
      {"only unknown names", chat::content(R"({"hits":[{"name":"PDF-Tools"},{"name":"nope"}]})"), "m1（返回格式不对）"},
      {"malformed JSON", chat::content(R"({"hits":[{"name":"pdf-tools",}]})"), "m1（返回格式不对）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatDouble gw;
    gw.script("m1", {c.first});
    gw.script("m2", {chat::content(kGoodHits)});
    AskResult r = Ask(Context::Background(), gatewayConfig(gw, {"m1", "m2", "m3"}), finderSkills(), "PDF");
    // m3 is never asked once m2 answers.
    EXPECT_EQ(gw.modelsSeen(), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(r.Model, "m2");
    EXPECT_FALSE(r.Fallback);
    ASSERT_EQ(r.Hits.size(), 1u);
    ASSERT_EQ(r.Tried.size(), 1u);
    const std::string& note = r.Tried[0];
    if (c.cut) {
      EXPECT_TRUE(hasPrefix(note, c.note)) << note;
      EXPECT_TRUE(hasSuffix(note, "…）")) << note;
      // The note is "m1（" (3 code points), 40 code points of error, then "…）" (2).
      EXPECT_EQ(runeCount(note), runeCount("m1（") + 40 + 2) << note;
    } else {
      EXPECT_EQ(note, c.note);
    }
  }
}

TEST_F(AITest, AskFallsBackToLocalRanking) {
  ChatDouble gw;
  gw.script("m1", {chat::nginx(502)});
  gw.script("m2", {chat::content("没有合适的")});
  // Both models fail, so local ranking answers and Model stays empty.
  AskResult r = Ask(Context::Background(), gatewayConfig(gw, {"m1", "m2"}), finderSkills(), "PDF");
  EXPECT_TRUE(r.Fallback);
  EXPECT_EQ(r.Model, "");
  ASSERT_EQ(r.Tried.size(), 2u);
  EXPECT_EQ(r.Tried[1], "m2（返回格式不对）");
  ASSERT_EQ(r.Hits.size(), 1u);  // the copy is never ranked
  EXPECT_EQ(r.Hits[0].Name, "pdf-tools");
  // The only ranked skill takes the first label.
  EXPECT_EQ(r.Hits[0].Score, "高");
}

TEST_F(AITest, AskWithoutGatewayMakesNoRequest) {
  ChatDouble gw;
  struct Case {
    const char* name;
    AIConfig ai;
  };
  AIConfig noModels;
  noModels.BaseURL = gw.base();
  AIConfig noBase;
  noBase.Models = {"m1"};
  const Case cases[] = {{"no models", noModels}, {"no base", noBase}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Enabled needs both a base URL and at least one model.
    EXPECT_FALSE(c.ai.Enabled());
    AskResult r = Ask(Context::Background(), c.ai, finderSkills(), "PDF");
    EXPECT_TRUE(r.Fallback);
    EXPECT_TRUE(r.Tried.empty());
    EXPECT_EQ(r.Model, "");
    ASSERT_EQ(r.Hits.size(), 1u);
    // An empty Tried is written as null.
    EXPECT_EQ(toJSON(r)["tried"], nullptr);
  }
  EXPECT_TRUE(gw.seen().empty());
  // Nothing found locally either: hits written as null.
  AskResult none = Ask(Context::Background(), noModels, finderSkills(), "无关");
  EXPECT_TRUE(none.Fallback);
  EXPECT_EQ(toJSON(none)["hits"], nullptr);
}

TEST_F(AITest, AskSkipsModelsOnceTheBudgetIsSpent) {
  // Four hanging models: the client's limit ends two attempts, the budget the
  // third, and the fourth is never asked.
  HttpSettings quick = defaultAIClientSettings();
  // Worked timing: m1 and m2 each end at the client's 400 ms limit, about 800 ms in; m3 has the
  // remaining 200 ms of the 1000 ms budget and is cut by it; m4 is noted as skipped without a
  // request.
  quick.totalTimeout = 400ms;
  setAIClientSettings(quick);
  aiLimits().askBudget = 1000ms;
  ChatDouble gw;
  for (const char* m : {"m1", "m2", "m3", "m4"}) gw.script(m, {chat::hang()});
  AskResult r = Ask(Context::Background(), gatewayConfig(gw, {"m1", "m2", "m3", "m4"}), finderSkills(), "PDF");
  gw.release();
  EXPECT_EQ(gw.modelsSeen(), (std::vector<std::string>{"m1", "m2", "m3"}));
  ASSERT_EQ(r.Tried.size(), 4u);
  for (int i = 0; i < 3; i++) {
    // The first three notes carry a real error, neither the skip note nor empty brackets.
    EXPECT_EQ(r.Tried[i].find("已超时，跳过"), std::string::npos) << r.Tried[i];
    EXPECT_FALSE(hasSuffix(r.Tried[i], "（）")) << r.Tried[i];
  }
  EXPECT_EQ(r.Tried[3], "m4（已超时，跳过）");
  EXPECT_TRUE(r.Fallback);
  ASSERT_FALSE(r.Hits.empty());
}

TEST_F(AITest, AskNotesEveryModelWhenTheCallerIsGone) {
  ChatDouble gw;
  Context gone = Context::Background().withCancel();
  // Cancelled before Ask starts: every model is noted as skipped and none is asked.
  gone.cancel();
  AskResult r = Ask(gone, gatewayConfig(gw, {"m1", "m2"}), finderSkills(), "PDF");
  EXPECT_EQ(r.Tried, (std::vector<std::string>{"m1（已超时，跳过）", "m2（已超时，跳过）"}));
  EXPECT_TRUE(gw.seen().empty());
  EXPECT_TRUE(r.Fallback);
}

TEST(AskResultJSON, KeysAndNulls) {
  AskResult empty;
  // Empty hits and tried are written as null; model, fallback and elapsed always appear, error
  // only when set.
  EXPECT_EQ(encodeJSON(toJSON(empty)), R"({"hits":null,"model":"","fallback":false,"tried":null,"elapsed":""})");
  AskResult full;
  full.Hits = {{"a", "高", "r"}};
  full.Model = "m";
  full.Tried = {"x（y）"};
  full.Elapsed = "1.25s";
  full.Error = "e";
  EXPECT_EQ(encodeJSON(toJSON(full)),
            R"({"hits":[{"name":"a","score":"高","reason":"r"}],"model":"m","fallback":false,"tried":["x（y）"],)"
            R"("elapsed":"1.25s","error":"e"})");
}

// ---------------------------------------------------------------------------
// ExplainSkill

const char* const kExplainPrompt =
    "把一份写给模型读的技能说明书，转写成结构化的中文说明。\n"
    "\n"
    "输出严格的 JSON，不要任何其它文字：\n"
    "{\"what\":\"…\",\"when\":\"…\",\"need\":\"…\",\"how\":\"…\",\"caveat\":\"…\"}\n"
    "\n"
    "what   这个技能到底做什么，一到两句，用具体的动词，别复述标题\n"
    "when   什么情况下该用它、什么情况下不该用\n"
    "need   使用前需要准备什么（文件、设备、账号、环境），没有就写\"无特殊要求\"\n"
    "how    大致的执行步骤，三到五步，每步一句，用换行分隔\n"
    "caveat 值得提醒的坑或限制；确实没有就给空字符串\n"
    "\n"
    "全部用中文。原文信息不足时，基于名称和已有内容做合理推断，\n"
    "并在 what 的结尾加一句\"（说明书内容较少，以上为根据现有信息的推断）\"。\n"
    "不要编造具体的文件名、命令、接口名。";

const std::string kGoodExplain =
    R"({"what":"合并 PDF","when":"要合并时","need":"无特殊要求","how":"一\n二","caveat":""})";

TEST_F(AITest, ExplainSendsThePromptAndFillsTheServiceFields) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantUserTail;  // what the user text ends with after "说明书原文：\n"
    bool thin;
  };
  const std::string b6001 = repeat("文", 6001);
  // The user text is name, "team / category", then the body; a body empty after trimming is sent
  // as is with a placeholder line added. Thin counts code points: 399 "字" are 1197 bytes yet thin,
  // 400 are not. Over 6000 code points the body is cut to 6000 with a notice.
  const Case cases[] = {
      {"empty body", "", "\n（说明书正文为空）", true},
      {"white-space body", " \n\t", " \n\t\n（说明书正文为空）", true},
      {"399 characters", repeat("字", 399), repeat("字", 399), true},
      {"400 characters", repeat("字", 400), repeat("字", 400), false},
      {"6001 characters", b6001, repeat("文", 6000) + "\n…（正文过长，已截断）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatDouble gw;
    gw.script("m1", {chat::content(kGoodExplain)});
    auto skill = makeSkill({"pdf-tools", "d", c.body});
    Result<Explain> e = ExplainSkill(Context::Background(), gatewayConfig(gw, {"m1"}), *skill);
    ASSERT_TRUE(e.has_value()) << e.error().msg;
    auto seen = gw.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].system, kExplainPrompt);
    EXPECT_EQ(seen[0].user, "技能名称：pdf-tools\n所属：team / cat\n\n说明书原文：\n" + c.wantUserTail);
    EXPECT_EQ(e->Thin, c.thin);
    // Name, Model and Elapsed are filled by the service.
    EXPECT_EQ(e->Name, "pdf-tools");
    EXPECT_EQ(e->Model, "m1");
    EXPECT_EQ(e->What, "合并 PDF");
    EXPECT_EQ(e->How, "一\n二");
    EXPECT_FALSE(e->Elapsed.empty());
  }
}

TEST_F(AITest, ExplainReplacesWhatTheModelClaims) {
  ChatDouble gw;
  // The answer claims its own name, model, thin and elapsed.
  gw.script("m1", {chat::content(R"({"name":"evil","model":"gpt-9","thin":true,"elapsed":"9h","what":"  做事  "})")});
  auto skill = makeSkill({"real", "", repeat("长", 500)});
  Result<Explain> e = ExplainSkill(Context::Background(), gatewayConfig(gw, {"m1"}), *skill);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Name, "real");
  EXPECT_EQ(e->Model, "m1");
  // Thin follows the 500-character body, not the model's claim.
  EXPECT_FALSE(e->Thin);
  EXPECT_NE(e->Elapsed, "9h");
  EXPECT_EQ(e->What, "  做事  ");  // text fields stay as written
}

TEST_F(AITest, ExplainKeepsTheLastError) {
  using chat::Dialect;
  struct Case {
    const char* name;
    std::vector<ChatAnswer> answers;  // m1, m2
    bool ok;
    std::string want;  // model on success, error text otherwise
    bool prefix = false;
  };
  // A failing answer moves on and the last failure's text is returned; a what blank after trimming
  // counts as failure with its own message, and a wrong type counts as a format error.
  const Case cases[] = {
      {"first fails, second answers", {chat::nginx(502), chat::content(kGoodExplain)}, true, "m2"},
      {"blank what, then good", {chat::content(R"({"what":" \n "})"), chat::content(kGoodExplain)}, true, "m2"},
      {"prose twice", {chat::content("好的"), chat::content("这是说明")}, false, "返回格式不对"},
      {"gateway message last", {chat::content("好的"), chat::error(Dialect::OpenAI, 500, "busy")}, false, "busy"},
      {"blank what last",
       {chat::error(Dialect::OpenAI, 500, "busy"), chat::content(R"({"what":""})")},
       false,
       "返回内容为空"},
      {"wrong type counts as format",
       {chat::content(R"({"what":["a"]})"), chat::content(R"({"what":1})")},
       false,
       "返回格式不对"},
      {"empty choices last", {chat::content("x"), chat::emptyChoices()}, false, "没有返回内容"},
      {"html last", {chat::content("x"), chat::nginx(502)}, false, "响应解析失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatDouble gw;
    gw.script("m1", {c.answers[0]});
    gw.script("m2", {c.answers[1]});
    auto skill = makeSkill({"s", "", "body"});
    Result<Explain> e = ExplainSkill(Context::Background(), gatewayConfig(gw, {"m1", "m2"}), *skill);
    ASSERT_EQ(e.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(e->Model, c.want);
    } else if (c.prefix) {
      EXPECT_TRUE(hasPrefix(e.error().msg, c.want)) << e.error().msg;
    } else {
      EXPECT_EQ(e.error().msg, c.want);
    }
  }
}

TEST_F(AITest, ExplainWithoutAttempts) {
  ChatDouble gw;
  auto skill = makeSkill({"s", "", "body"});
  AIConfig off;
  off.BaseURL = gw.base();
  auto notConfigured = ExplainSkill(Context::Background(), off, *skill);
  ASSERT_FALSE(notConfigured.has_value());
  // Without models no attempt is made.
  EXPECT_EQ(notConfigured.error().msg, "未配置模型服务");

  Context gone = Context::Background().withCancel();
  gone.cancel();
  auto noTime = ExplainSkill(gone, gatewayConfig(gw, {"m1", "m2"}), *skill);
  ASSERT_FALSE(noTime.has_value());
  // A cancelled context gives the unavailable message and no request.
  EXPECT_EQ(noTime.error().msg, "模型服务不可用");
  EXPECT_TRUE(gw.seen().empty());
}

TEST_F(AITest, ExplainStopsAtItsBudget) {
  // 300 ms for all attempts: m1 hangs past it, m2 is never asked, and the error is m1's own rather
  // than the no-time message.
  aiLimits().explainBudget = 300ms;
  ChatDouble gw;
  gw.script("m1", {chat::hang()});
  gw.script("m2", {chat::content(kGoodExplain)});
  auto skill = makeSkill({"s", "", "body"});
  auto e = ExplainSkill(Context::Background(), gatewayConfig(gw, {"m1", "m2"}), *skill);
  gw.release();
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(e.error().msg.empty());
  EXPECT_NE(e.error().msg, "模型服务不可用");
  EXPECT_EQ(gw.modelsSeen(), (std::vector<std::string>{"m1"}));
}

TEST(ExplainJSON, AllKeysInOrder) {
  Explain e;
  e.Name = "n";
  e.What = "<w>";
  e.Thin = true;
  // Every key is written, in this order, even when empty; < and > are escaped, and readExplain
  // reads the output back.
  EXPECT_EQ(
      encodeJSON(toJSON(e)),
      R"({"name":"n","what":"\u003cw\u003e","when":"","need":"","how":"","caveat":"","model":"","elapsed":"","thin":true})");
  auto back = readExplain(encodeJSON(toJSON(e)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->What, "<w>");
  EXPECT_TRUE(back->Thin);
}

}  // namespace
