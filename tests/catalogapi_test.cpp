// The catalog endpoints over loopback: /api/index, /api/skill, /api/search
// and /api/star against the real service, plus the excerpt windows.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agents.h"
#include "jsonio.h"
#include "search.h"
#include "server.h"
#include "testservice.h"
#include "text.h"

namespace {

// A SKILL.md with a double-quoted description (JSON strings are YAML too).
std::string skillMd(const std::string& name, const std::string& description, const std::string& body) {
  return "---\nname: " + name + "\ndescription: " + encodeJSON(Json(description)) + "\n---\n" + body;
}

// A 32-byte visitor uid of our own, distinct per tag.
std::string uidOf(const std::string& tag) {
  std::string u = "test-" + tag;
  u.resize(32, '0');
  return u;
}

// A query value as the page encodes it (encodeURIComponent: space as %20).
std::string queryEscape(const std::string& v) { return replaceAll(formEscape(v), "+", "%20"); }

httplib::Headers as(const std::string& uid) { return {{"Cookie", "tn_uid=" + uid}}; }

Json bodyJSON(const httplib::Result& r) {
  auto j = parseOne(r->body);
  EXPECT_TRUE(j.has_value()) << r->body;
  return j.value_or(Json());
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// n characters "0123456789" repeated, with word placed at character at.
std::string textWith(size_t n, size_t at, const std::string& word) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('0' + i % 10);
  return s.substr(0, at) + word + s.substr(at + word.size());
}

void expectPlain404(const httplib::Result& r, const std::string& text) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, text + "\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(Catalog, BeforeTheFirstScan) {
  TestService svc;
  auto c = svc.client();
  auto idx = c.Get("/api/index");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->status, 200);
  EXPECT_EQ(idx->body, "{\"skills\":[],\"teams\":[]}\n");
  EXPECT_EQ(idx->get_header_value("Content-Type"), "application/json; charset=utf-8");
  expectPlain404(c.Get("/api/skill?name=anything"), "not found");
  auto q = c.Get("/api/search?q=anything");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "[]\n");
}

TEST(Catalog, IndexSplicesThePublishedIndexWithTheVisitorsParts) {
  TestService svc;
  svc.addSkill("team/cat/alpha", skillMd("alpha", "first <one>", "body"));
  svc.addSkill("team/cat/beta", skillMd("beta", "second", "body"));
  svc.publish();
  std::string me = uidOf("index-me"), other = uidOf("index-other");
  svc.store->SetName(me, "<王五>");
  svc.store->ToggleStar(me, "team/cat/beta");
  svc.store->ToggleStar(other, "team/cat/beta");
  svc.store->ToggleStar(other, "team/cat/alpha");

  auto c = svc.client();
  auto r = c.Get("/api/index", as(me));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Json j = bodyJSON(r);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"index", "me", "mine", "stars"}));
  EXPECT_EQ(j["index"], Json::parse(encodeJSON(toJSON(*svc.server->index()))));
  EXPECT_EQ(j["me"], "<王五>");
  EXPECT_EQ(j["mine"], Json::parse(R"(["team/cat/beta"])"));
  EXPECT_EQ(j["stars"].dump(), R"({"team/cat/alpha":1,"team/cat/beta":2})");
  // The visitor's parts go through the one JSON encoding, escapes included.
  EXPECT_NE(r->body.find("\"me\":\"\\u003c王五\\u003e\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("first \\u003cone\\u003e"), std::string::npos);
  EXPECT_EQ(r->body.back(), '\n');

  // A visitor without stars still gets a list, and no name is the empty text.
  Json fresh = bodyJSON(c.Get("/api/index", as(uidOf("index-fresh"))));
  EXPECT_EQ(fresh["mine"], Json::array());
  EXPECT_EQ(fresh["me"], "");
}

TEST(Catalog, IndexStarsAreNullWhenTheStoreCannotBeRead) {
  TestService svc;
  svc.addSkill("team/cat/alpha", skillMd("alpha", "d", "b"));
  svc.publish();
  svc.store->Close();
  auto r = svc.client().Get("/api/index", as(uidOf("index-closed")));
  ASSERT_TRUE(r);
  Json j = bodyJSON(r);
  EXPECT_TRUE(j["stars"].is_null());
  EXPECT_EQ(j["mine"], Json::array());
  EXPECT_TRUE(j["index"].is_object());
}

// The bytes of one gzip member, inflated; fails the test when the data is
// not exactly one whole member (browsers stop after the first of several).
std::string gunzipOneMember(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip data ends early or is damaged";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the first gzip member";
  inflateEnd(&z);
  return out;
}

httplib::Headers with(const std::string& uid, httplib::Headers more) {
  more.emplace("Cookie", "tn_uid=" + uid);
  return more;
}

TEST(Catalog, IndexIsSentGzippedAsOneMember) {
  TestService svc;
  // Enough incompressible text that the shared start spans many output pieces.
  std::mt19937 rng(7);
  for (int i = 0; i < 120; i++) {
    std::string desc;
    for (int k = 0; k < 900; k++) desc += static_cast<char>('a' + rng() % 26);
    svc.addSkill("team/cat/s" + std::to_string(i), skillMd("s" + std::to_string(i), desc, "body"));
  }
  svc.publish();
  std::string me = uidOf("gz-me"), other = uidOf("gz-other");
  svc.store->SetName(me, "王五");
  svc.store->ToggleStar(me, "team/cat/s3");
  auto c = svc.client();
  c.set_decompress(false);
  for (const std::string& uid : {me, other}) {
    SCOPED_TRACE(uid);
    auto plain = c.Get("/api/index", as(uid));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");
    auto gz = c.Get("/api/index", with(uid, {{"Accept-Encoding", "gzip, deflate, br"}}));
    ASSERT_TRUE(gz);
    ASSERT_EQ(gz->status, 200);
    EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(gz->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_LT(gz->body.size(), plain->body.size());
    EXPECT_EQ(gunzipOneMember(gz->body), plain->body);
  }
}

TEST(Catalog, IndexCompressionFollowsAcceptEncoding) {
  TestService svc;
  svc.addSkill("team/cat/alpha", skillMd("alpha", "first", "body"));
  svc.publish();
  auto c = svc.client();
  c.set_decompress(false);
  struct Case {
    const char* accept;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},
      {"GZIP;q=0.5", true},
      {"x-gzip", true},
      {"br, deflate, gzip ; q=1", true},
      {"*", true},
      {"gzip;q=0", false},
      {"br, gzip;q=0.000", false},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzipx", false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.accept);
    auto r = c.Get("/api/index", with(uidOf("accept"), {{"Accept-Encoding", cs.accept}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), cs.gzip ? "gzip" : "");
    EXPECT_EQ(cs.gzip ? gunzipOneMember(r->body) : r->body, c.Get("/api/index", as(uidOf("accept")))->body);
  }
}

TEST(Catalog, UnchangedIndexIsNotSentAgain) {
  TestService svc;
  svc.addSkill("team/cat/alpha", skillMd("alpha", "first", "body"));
  svc.addSkill("team/cat/beta", skillMd("beta", "second", "body"));
  svc.publish();
  std::string me = uidOf("etag-me");
  svc.store->ToggleStar(me, "team/cat/beta");
  auto c = svc.client();
  c.set_decompress(false);
  auto first = c.Get("/api/index", as(me));
  ASSERT_TRUE(first);
  std::string tag = first->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(first->get_header_value("Cache-Control").find("no-cache"), std::string::npos);
  EXPECT_NE(first->get_header_value("Cache-Control").find("private"), std::string::npos);

  auto status = [&](const std::string& uid, const std::string& inm, const std::string& accept = "") {
    httplib::Headers h{{"If-None-Match", inm}};
    if (!accept.empty()) h.emplace("Accept-Encoding", accept);
    auto r = c.Get("/api/index", with(uid, h));
    EXPECT_TRUE(r);
    if (r && r->status == 304) {
      EXPECT_EQ(r->body, "");
    }
    return r ? r->status : 0;
  };
  struct Case {
    const char* what;
    std::string inm;
    int want;
  };
  const Case cases[] = {
      {"the same tag", tag, 304},
      {"among others", "\"x\", " + tag + ", W/\"y\"", 304},
      {"any", "*", 304},
      {"another tag", "W/\"0000000000000000-0000000000000000\"", 200},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(status(me, cs.inm), cs.want);
  }
  // The gzip and plain forms are the same answer, under one tag.
  EXPECT_EQ(status(me, tag, "gzip"), 304);
  auto gz = c.Get("/api/index", with(me, {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(gz->get_header_value("ETag"), tag);
  // Another visitor's answer differs (their own stars), so the tag does too.
  EXPECT_EQ(status(uidOf("etag-other"), tag), 200);
  // Publishing the same catalog again keeps the tag; a new star or a changed
  // skill gives a new one, and the whole answer again.
  svc.publish();
  EXPECT_EQ(status(me, tag), 304);
  svc.store->ToggleStar(uidOf("etag-other"), "team/cat/alpha");
  EXPECT_EQ(status(me, tag), 200);
  auto afterStar = c.Get("/api/index", as(me));
  std::string tag2 = afterStar->get_header_value("ETag");
  EXPECT_NE(tag2, tag);
  svc.addSkill("team/cat/gamma", skillMd("gamma", "third", "body"));
  svc.publish();
  EXPECT_EQ(status(me, tag2), 200);
  EXPECT_EQ(bodyJSON(c.Get("/api/index", as(me)))["index"]["skills"].size(), 3u);
}

// The first screen is the head of the page's opening list: newest change
// first, ties by name as a Chinese reader sorts (not by bytes), then by path;
// copies are not listed. Teams and totals are the whole catalog's.
TEST(Catalog, FirstScreenIsTheHeadOfThePagesList) {
  auto idx = std::make_shared<Index>();
  auto add = [&](std::string rel, std::string name, int64_t at, bool copy = false) {
    auto s = std::make_shared<Skill>();
    s->Rel = std::move(rel);
    s->Name = std::move(name);
    s->Team = "t";
    s->ModifiedAt = at;
    s->IsCopy = copy;
    idx->Skills.push_back(s);
  };
  add("t/.agents/skills/newest", "newest", 9000, true);
  // Pinyin puts 啊 (a) before 吧 (ba); their bytes sort the other way.
  add("t/c/ba", "吧吧", 5000);
  add("t/c/ah", "啊啊", 5000);
  // One name in two teams at one time: by path.
  add("u/c/dup", "dup", 4000);
  add("t/c/dup", "dup", 4000);
  add("t/c/solo", "solo", 3500);
  // Pairs changed together, one name capitalised: "a-…" before "B-…", which
  // byte order would swap. The last pair straddles the cut.
  for (int i = 0; i < static_cast<int>(kFirstScreen); i += 2) {
    std::string n = std::to_string(1000 + i);
    add("t/c/x" + n, "B-" + n, 3000 - i);
    add("t/c/y" + n, "a-" + n, 3000 - i);
  }
  add("t/c/old", "old", 1);
  std::sort(idx->Skills.begin(), idx->Skills.end(), [](auto& a, auto& b) { return a->Rel < b->Rel; });
  idx->Teams = {{"t", 7, {{"c", 7, {}}}}, {"u", 1, {}}};
  idx->stats.Total = 123;
  auto pub = PublishIndex(idx);

  std::vector<std::string> want = {"t/c/ah", "t/c/ba", "t/c/dup", "u/c/dup", "t/c/solo"};
  for (int i = 0; want.size() < kFirstScreen; i += 2) {
    std::string n = std::to_string(1000 + i);
    want.push_back("t/c/y" + n);
    if (want.size() < kFirstScreen) want.push_back("t/c/x" + n);
  }
  EXPECT_EQ(pub->firstRels, want);
  EXPECT_EQ(pub->listed, static_cast<int>(idx->Skills.size()) - 1);
  Json first = Json::parse(pub->firstJSON);
  Json whole = Json::parse(pub->json);
  // Sent in path order, as every index is.
  std::vector<std::string> sent;
  for (const Json& s : first["skills"]) sent.push_back(s["rel"]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
  EXPECT_EQ(first["teams"], whole["teams"]);
  EXPECT_EQ(first["stats"], whole["stats"]);
}

// "?part=first" answers the first screen with the visitor's parts, the
// stars of the listed skills only and the whole list's length; the gzip form
// is the same answer.
TEST(Catalog, FirstScreenAnswer) {
  TestService svc;
  const int n = static_cast<int>(kFirstScreen) + 5;
  for (int i = 0; i < n; i++) {
    std::string name = "s" + std::to_string(1000 + i);
    svc.addSkill("team/cat/" + name, skillMd(name, "d", "body"));
  }
  svc.addSkill(".agents/skills/s1000", skillMd("s1000", "a copy", "body"));
  svc.publish();
  std::string me = uidOf("first-me");
  svc.store->SetName(me, "王五");
  svc.store->ToggleStar(me, "team/cat/s1001");
  svc.store->ToggleStar(me, "team/cat/s" + std::to_string(1000 + n - 1));  // beyond the first screen
  auto c = svc.client();
  c.set_decompress(false);

  auto r = c.Get("/api/index?part=first", as(me));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("ETag"), "");
  Json j = bodyJSON(r);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"index", "me", "mine", "partial", "stars"}));
  ASSERT_EQ(j["index"]["skills"].size(), kFirstScreen);
  EXPECT_EQ(j["index"]["skills"][0]["rel"], "team/cat/s1000");
  EXPECT_EQ(j["index"]["skills"][kFirstScreen - 1]["rel"], "team/cat/s" + std::to_string(1000 + kFirstScreen - 1));
  EXPECT_EQ(j["partial"], Json::parse("{\"listed\":" + std::to_string(n) + "}"));
  EXPECT_EQ(j["stars"].dump(), R"({"team/cat/s1001":1})");
  EXPECT_EQ(j["mine"].size(), 2u);
  EXPECT_EQ(j["me"], "王五");
  auto gz = c.Get("/api/index?part=first", with(me, {{"Accept-Encoding", "gzip"}}));
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzipOneMember(gz->body), r->body);
  // Any other part is the whole answer.
  EXPECT_EQ(bodyJSON(c.Get("/api/index?part=all", as(me))), bodyJSON(c.Get("/api/index", as(me))));
}

TEST(Excerpt, Windows) {
  const std::string d300 = textWith(300, 0, "");
  struct Case {
    const char* name;
    std::string text, query, want;
  };
  const Case cases[] = {
      {"match at 10: no lead marker", textWith(300, 10, "XY"), "xy", textWith(300, 10, "XY").substr(0, 140) + "…"},
      {"match at 100: 60 to 200", textWith(300, 100, "XY"), "XY", "…" + textWith(300, 100, "XY").substr(60, 140) + "…"},
      {"match at 40 starts at 0", textWith(300, 40, "XY"), "xy", textWith(300, 40, "XY").substr(0, 140) + "…"},
      {"match at 41 starts at 1", textWith(300, 41, "XY"), "xy", "…" + textWith(300, 41, "XY").substr(1, 140) + "…"},
      {"match near the end", textWith(300, 290, "XY"), "xy", "…" + textWith(300, 290, "XY").substr(250)},
      {"short text whole", "a short XY text", "xy", "a short XY text"},
      {"line feeds become spaces, tabs stay", "one\ntwo\tXY\n\nend", "xy", "one two\tXY  end"},
      {"query case ignored", "Hello World", "WORLD", "Hello World"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.text, c.query), c.want);
  }
  // Positions count characters, not bytes: 100 three-byte characters before the match.
  std::string han;
  for (int i = 0; i < 100; i++) han += "文";
  std::string text = han + "XY" + han;
  std::string want = "…" + cutRunes(han, 40) + "XY" + cutRunes(han, 98) + "…";
  EXPECT_EQ(excerpt(text, "xy"), want);
  EXPECT_EQ(runeCount(excerpt(text, "xy")), 142u);
}

// The plain definition, counted with the text helpers over the whole text.
std::string excerptByDefinition(const std::string& text, const std::string& query) {
  std::string lt = toLower(text);
  size_t m = runeCount(lt.substr(0, lt.find(toLower(query))));
  size_t n = runeCount(text);
  size_t s = m > 40 ? m - 40 : 0, e = std::min(s + 140, n);
  std::string w = text.substr(runeOffset(text, s), runeOffset(text, e) - runeOffset(text, s));
  return (s > 0 ? "…" : "") + replaceAll(w, "\n", " ") + (e < n ? "…" : "");
}

TEST(Excerpt, InvalidBytesCountAsOneCharacterEach) {
  const std::string cases[] = {
      std::string(50, '\xff') + "XY" + std::string(200, 'a'),
      std::string(30, 'a') + "\xe6\x96" + std::string(30, 'b') + "XY" + std::string(150, 'c'),
      "\xf0\x9f\x98" + std::string(60, 'd') + "Xy" + "\xed\xa0\x80" + std::string(130, 'e') + "\xc3",
      std::string(45, '\x80') + "xY\n\xe6\x96\x87" + std::string(200, 'f'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(goQuote(text.substr(0, 40)));
    EXPECT_EQ(excerpt(text, "XY"), excerptByDefinition(text, "XY"));
  }
}

// Valid text is walked by lead bytes; characters of every length, at every
// match position around the window edges, must give the defined excerpt.
TEST(Excerpt, MixedScriptsAgreeWithTheDefinition) {
  const char* const chars[] = {"a", "\xc3\xa9", "\xe6\x96\x87", "\xf0\x9f\x98\x80", "\n", "Z"};
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    std::string text;
    size_t len = rng() % 400;
    size_t matchAt = len ? rng() % len : 0;
    for (size_t i = 0; i < len; i++) {
      if (i == matchAt) text += "Xy";
      text += chars[rng() % 6];
    }
    if (len == 0) text = "Xy";
    SCOPED_TRACE(text);
    ASSERT_TRUE(validUTF8(text));
    EXPECT_EQ(excerpt(text, "XY"), excerptByDefinition(text, "XY"));
  }
}

struct SearchHit {
  std::string name, where, excerpt;
  bool operator==(const SearchHit& o) const { return name == o.name && where == o.where && excerpt == o.excerpt; }
};
void PrintTo(const SearchHit& h, std::ostream* os) {
  *os << "{" << h.name << ", " << h.where << ", " << h.excerpt << "}";
}

std::vector<SearchHit> hitsOf(const httplib::Result& r) {
  std::vector<SearchHit> out;
  Json j = bodyJSON(r);
  EXPECT_TRUE(j.is_array()) << r->body;
  for (const auto& h : j) {
    EXPECT_EQ(keysOf(h), (std::vector<std::string>{"name", "where", "excerpt", "rel"}));
    out.push_back({h["name"], h["where"], h["excerpt"]});
  }
  return out;
}

TEST(Catalog, Search) {
  TestService svc;
  const std::string longDesc = textWith(300, 100, "needle");
  // Paths chosen so that index order and match kind disagree.
  svc.addSkill("a/cat/aaa", skillMd("aaa", "makes a widget", "nothing"));
  svc.addSkill("a/cat/bbb", skillMd("bbb", longDesc, "x"));
  svc.addSkill("a/cat/ccc", skillMd("ccc", "plain", "line one\nthe Needle here\nline three"));
  svc.addSkill("m/cat/pdf-report", skillMd("pdf-report", "Make PDF reports: tables & charts", "body"));
  svc.addSkill("m/cat/toolbox", skillMd("Gadget", "dir name only", "b"));
  svc.addSkill("m/cat/toolbox/sub", skillMd("sub-widget", "a sub-skill", "b"));
  svc.addSkill("z/cat/widget-maker", skillMd("widget-maker", "no match in here", "b"));
  svc.addSkill(".agents/skills/pdf-report", skillMd("pdf-report", "a copy", "needle widget"));
  svc.publish();
  auto c = svc.client();

  struct Case {
    std::string q;
    std::vector<SearchHit> want;
  };
  const std::string fullPDF = "Make PDF reports: tables & charts";
  const std::vector<Case> cases = {
      {"PDF", {{"pdf-report", "name", fullPDF}}},
      {"  pdf  ", {{"pdf-report", "name", fullPDF}}},
      {"  ", {}},
      {"", {}},
      {"nothing-matches-this", {}},
      {"toolbox", {{"Gadget", "name", "dir name only"}}},
      // Name hits first, whatever the paths; copies never appear.
      {"widget",
       {{"sub-widget", "name", "a sub-skill"},
        {"widget-maker", "name", "no match in here"},
        {"aaa", "description", "makes a widget"}}},
      {"NEEDLE",
       {{"bbb", "description", "…" + longDesc.substr(60, 140) + "…"},
        {"ccc", "body", " line one the Needle here line three"}}},
      // A query with a space must occur with it.
      {"pdf reports", {{"pdf-report", "description", fullPDF}}},
      {"pdf  reports", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("q=" + k.q);
    auto r = c.Get("/api/search?q=" + queryEscape(k.q));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(hitsOf(r), k.want);
  }
  // A form-encoded query (a space written as '+', as an HTML form sends it)
  // reads like the percent-encoded one; an encoded plus stays a plus.
  {
    auto raw = svc.client();
    raw.set_url_encode(false);  // send the target exactly as written
    auto plus = raw.Get("/api/search?q=pdf+reports");
    ASSERT_TRUE(plus);
    EXPECT_EQ(hitsOf(plus), (std::vector<SearchHit>{{"pdf-report", "description", fullPDF}}));
    auto literal = raw.Get("/api/search?q=pdf%2Breports");
    ASSERT_TRUE(literal);
    EXPECT_EQ(hitsOf(literal), std::vector<SearchHit>{});
  }
  // Search neither identifies the visitor nor records anything.
  auto r = c.Get("/api/search?q=pdf");
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "");
  EXPECT_EQ(svc.store->CountUsers().total, 0);
}

// Two teams' skills may share a name and match with different excerpts; each
// hit names its skill's path, so a page can put each excerpt on its own card.
TEST(Catalog, SearchHitsNameTheirPath) {
  TestService svc;
  svc.addSkill("alpha/meta/maker", skillMd("maker", "one", "alpha keeps the needle here"));
  svc.addSkill("beta/meta/maker", skillMd("maker", "two", "beta has a needle too"));
  svc.addSkill(".agents/skills/maker", skillMd("maker", "copy", "copy needle"));
  svc.publish();
  Json hits = bodyJSON(svc.client().Get("/api/search?q=needle"));
  ASSERT_EQ(hits.size(), 2u) << hits.dump();
  EXPECT_EQ(hits[0]["rel"], "alpha/meta/maker");
  EXPECT_EQ(hits[0]["excerpt"], " alpha keeps the needle here");  // the body starts with a line feed
  EXPECT_EQ(hits[1]["rel"], "beta/meta/maker");
  EXPECT_EQ(hits[1]["excerpt"], " beta has a needle too");
}

// A large catalog is searched in parts; the hits must still come grouped by
// kind and in index order within each kind.
TEST(Catalog, LargeCatalogSearchKeepsTheOrder) {
  TestService svc;
  std::vector<SearchHit> names, descriptions, bodies;
  for (int i = 0; i < 1500; i++) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "t/c/s%04d", i);
    std::string name = std::string(rel + 4) + (i % 11 == 0 ? "-match" : "");
    std::string desc = i % 7 == 0 ? "has a Match" : "plain";
    std::string body = i % 5 == 0 ? "body with match inside" : "body";
    svc.addSkill(rel, skillMd(name, desc, body));
    if (i % 11 == 0) {
      names.push_back({name, "name", desc});
    } else if (i % 7 == 0) {
      descriptions.push_back({name, "description", desc});
    } else if (i % 5 == 0) {
      bodies.push_back({name, "body", " body with match inside"});  // the line feed after the frontmatter
    }
  }
  svc.publish();
  std::vector<SearchHit> want = names;
  want.insert(want.end(), descriptions.begin(), descriptions.end());
  want.insert(want.end(), bodies.begin(), bodies.end());
  auto r = svc.client().Get("/api/search?q=MATCH");
  ASSERT_TRUE(r);
  EXPECT_EQ(hitsOf(r), want);
}

TEST(Catalog, SkillIsFoundByItsExactName) {
  TestService svc;
  svc.addSkill("team/cat/pdf-report", skillMd("pdf-report", "reports", "# Body\nrun it\n"));
  svc.addSkill("team/cat/x", skillMd("x", "original", "orig"));
  svc.addSkill(".agents/skills/x", skillMd("x", "copy", "copy body"));
  svc.publish();
  auto c = svc.client();
  std::string uid = uidOf("skill");

  struct Case {
    std::string name;
    std::string at;  // the "rel" query value, when any
    int status;
    std::string rel;
  };
  const Case cases[] = {
      {"pdf-report", "", 200, "team/cat/pdf-report"},
      {"Pdf-Report", "", 404, ""},
      {" pdf-report", "", 404, ""},
      {"pdf-report ", "", 404, ""},
      {"", "", 404, ""},
      {"x", "", 200, ".agents/skills/x"},  // the copy's path sorts first
      // A path picks among skills that share the name, and nothing else.
      {"x", "team/cat/x", 200, "team/cat/x"},
      {"x", ".agents/skills/x", 200, ".agents/skills/x"},
      {"x", "team/cat/nope", 404, ""},
      {"x", "team/cat/x/", 404, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("name=[" + k.name + "] rel=[" + k.at + "]");
    std::string q = "/api/skill?name=" + queryEscape(k.name);
    if (!k.at.empty()) q += "&rel=" + queryEscape(k.at);
    auto r = c.Get(q, as(uid));
    ASSERT_TRUE(r);
    if (k.status == 404) {
      expectPlain404(r, "not found");
      continue;
    }
    ASSERT_EQ(r->status, 200);
    Json j = bodyJSON(r);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"body", "invoke", "skill"}));
    EXPECT_EQ(j["skill"]["rel"], k.rel);
    EXPECT_EQ(keysOf(j["invoke"]), (std::vector<std::string>{"Claude Code", "Codex", "OpenCode", "Pi"}));
    EXPECT_EQ(j["invoke"]["Pi"], "/skill:" + k.name);
    EXPECT_EQ(j["invoke"]["OpenCode"], "直接描述问题，模型自行选用");
  }
  Json pdf = bodyJSON(c.Get("/api/skill?name=pdf-report"));
  EXPECT_EQ(pdf["body"], "\n# Body\nrun it\n");
  EXPECT_FALSE(pdf["skill"].contains("body"));

  auto opened = svc.store->TopTargets("open", 0, 10);
  ASSERT_TRUE(opened);
  std::map<std::string, int> got;
  for (const auto& t : *opened) got[t.Target] = t.N;
  EXPECT_EQ(got, (std::map<std::string, int>{{".agents/skills/x", 2}, {"team/cat/pdf-report", 2}, {"team/cat/x", 1}}));
}

// A long body goes out as a stream encoded piece by piece; what arrives must
// be byte for byte the answer a short body gets, whatever the text holds.
TEST(Catalog, LongSkillBodiesStreamTheSameAnswer) {
  const char* const pieces[] = {"a",
                                " ",
                                "\"",
                                "\\",
                                "<",
                                "&",
                                "\n",
                                "\t",
                                "\x01",
                                "\xc3\xa9",
                                "\xe6\x96\x87",
                                "\xf0\x9f\x98\x80",
                                "\xe2\x80\xa8",
                                "\xff",
                                "\xe6\x96",
                                "\x80",
                                "\xed\xa0\x80"};
  std::mt19937 rng(7);
  std::string body;
  while (body.size() < 300 * 1024) body += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
  TestService svc;
  svc.addSkill("team/cat/huge", skillMd("huge", "a long one", body));
  svc.publish();
  std::shared_ptr<const Skill> skill;
  for (const auto& sk : svc.server->index()->Skills)
    if (sk->Name == "huge") skill = sk;
  ASSERT_TRUE(skill);
  ASSERT_GT(skill->body.size(), 200u * 1024);
  Json want;
  want["body"] = skill->body;
  want["invoke"] = InvokeHint("huge");
  want["skill"] = toJSON(*skill);
  auto r = svc.client().Get("/api/skill?name=huge");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(r->body == encodeJSON(want) + "\n");

  // The pieces themselves, at sizes that split every kind of sequence.
  for (size_t piece : {1, 2, 3, 7, 4096}) {
    SCOPED_TRACE(piece);
    std::string joined = "\"";
    size_t pos = 0;
    while (appendJSONStringPiece(joined, skill->body.substr(0, 20000), pos, piece)) {
    }
    joined += "\"";
    std::string whole;
    appendJSONString(whole, skill->body.substr(0, 20000));
    EXPECT_TRUE(joined == whole);
  }
}

TEST(Catalog, StarRefusals) {
  TestService svc;
  svc.addSkill("team/cat/alpha", skillMd("alpha", "d", "b"));
  svc.addSkill(".agents/skills/alpha", skillMd("alpha", "copy", "b"));
  auto c = svc.client();
  std::string uid = uidOf("star-refusals");

  // Before any index the skill cannot exist.
  auto early = c.Post("/api/star", as(uid), "rel=team/cat/alpha", "application/x-www-form-urlencoded");
  EXPECT_EQ(bodyJSON(early).dump(), R"({"error":"没有这个技能","ok":false})");
  svc.publish();

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/api/star?rel=team/cat/alpha";
    req.headers = as(uid);
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->body, "只接受 POST\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"", R"({"error":"缺少技能","ok":false})"},
      {"rel=+%20%09+", R"({"error":"缺少技能","ok":false})"},
      {"rel=team/cat/nothing", R"({"error":"没有这个技能","ok":false})"},
      {"rel=Team/cat/alpha", R"({"error":"没有这个技能","ok":false})"},
      {"rel=alpha", R"({"error":"没有这个技能","ok":false})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto r = c.Post("/api/star", as(uid), k.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(bodyJSON(r).dump(), k.want);
  }
  // None of those spent the visitor's cooldown: a real toggle passes at once,
  // a copy can be starred too, and rel is trimmed.
  auto ok = c.Post("/api/star", as(uid), "rel=+.agents/skills/alpha+", "application/x-www-form-urlencoded");
  EXPECT_EQ(bodyJSON(ok).dump(), R"({"count":1,"ok":true,"on":true})");
}

TEST(Catalog, StarTogglesWithTheCooldown) {
  TestService svc;
  svc.addSkill("team/cat/alpha", skillMd("alpha", "d", "b"));
  svc.publish();
  auto c = svc.client();
  std::string uid = uidOf("star-toggle"), other = uidOf("star-toggle-2");
  auto star = [&](const std::string& who) {
    auto r = c.Post("/api/star", as(who), "rel=team/cat/alpha", "application/x-www-form-urlencoded");
    EXPECT_TRUE(r);
    return r ? bodyJSON(r).dump() : std::string();
  };
  const auto gap = std::chrono::milliseconds(600);  // just past the star rule's 0.5 s

  EXPECT_EQ(star(uid), R"({"count":1,"ok":true,"on":true})");
  EXPECT_EQ(star(uid), R"({"error":"刚提交过，1 秒后可以再提","ok":false})");
  EXPECT_EQ(star(other), R"({"count":2,"ok":true,"on":true})");  // cooldowns are per visitor
  std::this_thread::sleep_for(gap);
  EXPECT_EQ(star(uid), R"({"count":1,"ok":true,"on":false})");
  std::this_thread::sleep_for(gap);
  EXPECT_EQ(star(uid), R"({"count":2,"ok":true,"on":true})");

  // The query string works as well as the body.
  std::this_thread::sleep_for(gap);
  auto q = c.Post("/api/star?rel=team/cat/alpha", as(uid), "", "application/x-www-form-urlencoded");
  EXPECT_EQ(bodyJSON(q).dump(), R"({"count":1,"ok":true,"on":false})");

  auto events = svc.store->CountEvents(0);
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)["star"], 3);
  EXPECT_EQ((*events)["unstar"], 2);
  EXPECT_EQ(svc.store->StarCounts()->at("team/cat/alpha"), 1);
}

TEST(Catalog, LargeSearchAnswersAreGzipped) {
  TestService svc;
  for (int i = 0; i < 300; i++)
    svc.addSkill("team/cat/s" + std::to_string(i),
                 skillMd("s" + std::to_string(i),
                         "reads weekly reports number " + std::to_string(i) + std::string(100, '.'), "body"));
  svc.publish();
  auto c = svc.client();
  c.set_decompress(false);
  struct Case {
    const char* q;
    bool gzip;
  };
  const Case cases[] = {{"weekly", true}, {"number 17", false}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.q);
    std::string path = "/api/search?q=" + queryEscape(cs.q);
    auto plain = c.Get(path);
    auto gz = c.Get(path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(plain && gz);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(gz->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz->get_header_value("Content-Encoding"), cs.gzip ? "gzip" : "");
    EXPECT_EQ(cs.gzip ? gunzipOneMember(gz->body) : gz->body, plain->body);
  }
  EXPECT_EQ(hitsOf(c.Get("/api/search?q=weekly")).size(), 300u);
}

}  // namespace
