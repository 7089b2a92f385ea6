// The catalog endpoints: the whole index with star counts, one skill with its
// body and invocation hints, keyword search, and the star toggle.
#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>

#include <openssl/evp.h>

#include "abuse.h"
#include "agents.h"
#include "server.h"
#include "store.h"
#include "text.h"

namespace {

// Characters of context kept before a match, and the whole window's size.
constexpr size_t kExcerptBefore = 40;
constexpr size_t kExcerptWindow = 140;
// Skill bodies above this size are sent as a stream, in pieces of about kStreamPiece.
constexpr size_t kStreamBodyFrom = 64 * 1024;
constexpr size_t kStreamPiece = 32 * 1024;
// Catalogs from this size on are searched on two threads.
constexpr size_t kParallelSearchFrom = 1000;
// Search answers from this size on are compressed for clients that accept it.
constexpr size_t kGzipSearchFrom = 32 * 1024;

// Byte offset of needle in hay, or npos. glibc's memmem is a two-way search,
// which keeps a scan of every body per request cheap.
size_t findBytes(const std::string& hay, const std::string& needle) {
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string::npos;
}

// Continuation bytes (10xxxxxx) among the eight bytes of w, as their top bits.
uint64_t continuationBits(uint64_t w) { return w & ~(w << 1) & 0x8080808080808080ULL; }

// runeCount for valid UTF-8, where every byte that is not a continuation
// byte starts a code point: eight bytes per step whatever the script.
size_t countValidRunes(std::string_view s) {
  size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    n += 8 - static_cast<size_t>(std::popcount(continuationBits(w)));
  }
  for (; i < s.size(); i++) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return n;
}

// runeOffset for valid UTF-8, from pos at the start of a code point.
size_t skipValidRunes(std::string_view s, size_t pos, size_t n) {
  for (; pos + 8 <= s.size(); pos += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + pos, sizeof w);
    size_t starts = 8 - static_cast<size_t>(std::popcount(continuationBits(w)));
    if (starts >= n) break;
    n -= starts;
  }
  for (; pos < s.size(); pos++) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) continue;
    if (n == 0) break;
    n--;
  }
  return pos;
}

// excerpt with the lower-cased text and the match position in it already at
// hand. Simple lower-casing maps code point to code point, so a position
// counted in the lower-cased text is the same character position in the
// original. Only the text up to the end of the window is walked, not the
// whole body; valid UTF-8 (known from the scan) is walked by lead bytes.
std::string excerptAt(const std::string& text, const std::string& lowerText, size_t at, bool valid) {
  std::string_view before = std::string_view(lowerText).substr(0, at);
  size_t m = valid ? countValidRunes(before) : runeCount(before);
  size_t s = m > kExcerptBefore ? m - kExcerptBefore : 0;
  std::string_view all(text);
  size_t from = valid ? skipValidRunes(all, 0, s) : runeOffset(all, s);
  size_t to = valid ? skipValidRunes(all, from, kExcerptWindow) : from + runeOffset(all.substr(from), kExcerptWindow);
  std::string out;
  out.reserve(to - from + 8);
  if (s > 0) out += "…";
  out.append(text, from, to - from);
  std::replace(out.begin() + (s > 0 ? 3 : 0), out.end(), '\n', ' ');
  if (to < text.size()) out += "…";
  return out;
}

// The first skill in index order whose pick(skill) equals key byte for byte.
template <typename Pick>
std::shared_ptr<const Skill> findSkill(const std::shared_ptr<const Index>& idx, const std::string& key, Pick pick) {
  if (!idx) return nullptr;
  for (const auto& sk : idx->Skills)
    if (pick(*sk) == key) return sk;
  return nullptr;
}

// The answer of "/api/index" is kIndexHead + the published index text + the
// visitor's tail.
constexpr std::string_view kIndexHead = "{\"index\":";

// Sends the pieces one after the other, without copying them: the shared
// ones are kept alive by pub until the answer is written. A copy per request
// of a text this size costs more than everything else the handler does.
void writeSpliced(Response& res, const std::string& type, std::shared_ptr<const Published> pub,
                  std::vector<std::string_view> shared, std::string own) {
  size_t total = own.size();
  for (std::string_view piece : shared) total += piece.size();
  res.status = 200;
  res.set_stream(total, type,
                 [pub = std::move(pub), shared = std::move(shared), own = std::move(own)](size_t offset) {
                   for (std::string_view piece : shared) {
                     if (offset < piece.size()) return piece.substr(offset);
                     offset -= piece.size();
                   }
                   return std::string_view(own).substr(std::min(offset, own.size()));
                 });
}

// Digest of text as 16 hex digits (the first 8 bytes of its SHA-256).
std::string digest16(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  return hexLower(md, 8);
}

// Whether an If-None-Match value names tag (weak comparison, as for GET).
bool matchesTag(std::string_view ifNoneMatch, std::string_view tag) {
  auto opaque = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  size_t pos = 0;
  while (pos < ifNoneMatch.size()) {
    size_t comma = ifNoneMatch.find(',', pos);
    if (comma == std::string_view::npos) comma = ifNoneMatch.size();
    std::string_view item = ifNoneMatch.substr(pos, comma - pos);
    pos = comma + 1;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || (!item.empty() && opaque(item) == opaque(tag))) return true;
  }
  return false;
}

Json refusal(const std::string& msg) {
  Json j;
  j["error"] = msg;
  j["ok"] = false;
  return j;
}

}  // namespace

std::string excerpt(const std::string& text, const std::string& query) {
  std::string lowerText = toLower(text);
  size_t at = findBytes(lowerText, toLower(query));
  return excerptAt(text, lowerText, at == std::string::npos ? 0 : at, validUTF8(text));
}

std::shared_ptr<const Published> PublishIndex(std::shared_ptr<const Index> idx) {
  auto pub = std::make_shared<Published>();
  pub->json = encodeJSON(toJSON(*idx));
  if (!pub->json.empty()) {
    pub->tag = digest16(pub->json);
    pub->gz = GzipStart({kIndexHead, pub->json});
  }
  pub->idx = std::move(idx);
  return pub;
}

void handleIndex(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  std::shared_ptr<const Published> pub = s.published();
  if (!pub) {
    Json empty;
    empty["skills"] = Json::array();
    empty["teams"] = Json::array();
    writeJSON(res, empty);
    return;
  }
  if (pub->json.empty()) {  // the index could not be encoded: an empty answer, as writeJSON gives
    res.status = 200;
    res.set_content("", "application/json; charset=utf-8");
    return;
  }
  std::shared_ptr<const std::map<std::string, int>> stars;
  std::optional<std::vector<std::string>> mine;
  if (s.store) {
    stars = s.store->StarTally();
    mine = s.store->StarsOf(v.uid);
  }
  Json starsJSON = stars ? Json(*stars) : Json(nullptr);
  Json mineJSON = mine ? Json(*mine) : Json::array();
  // Keys in byte order: index, me, mine, stars. Only the visitor's parts are
  // encoded here; the index text was encoded once when it was published.
  std::string tail = ",\"me\":" + encodeJSON(Json(v.name)) + ",\"mine\":" + encodeJSON(mineJSON) +
                     ",\"stars\":" + encodeJSON(starsJSON) + "}\n";
  // The answer is the visitor's own, and a page that comes back revalidates
  // it: an unchanged index and unchanged stars cost a 304 instead of the
  // whole catalog. The tag is weak because the gzip and plain forms share it.
  std::string etag = "W/\"" + pub->tag + "-" + digest16(tail) + "\"";
  res.set_header("ETag", etag);
  res.set_header("Cache-Control", "private, no-cache");
  res.set_header("Vary", "Accept-Encoding");
  if (req.has_header("If-None-Match") && matchesTag(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  const std::string type = "application/json; charset=utf-8";
  if (!pub->gz.bytes.empty() && AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
    std::string end = GzipFinish(pub->gz, tail);
    if (!end.empty()) {
      res.set_header("Content-Encoding", "gzip");
      writeSpliced(res, type, pub, {pub->gz.bytes}, std::move(end));
      return;
    }
  }
  writeSpliced(res, type, pub, {kIndexHead, pub->json}, std::move(tail));
}

void handleSkill(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  std::shared_ptr<const Index> idx = s.index();
  auto skill = FindSkill(idx.get(), queryValue(req, "name"), queryValue(req, "rel"));
  if (!skill) {
    writeText(res, 404, "not found");
    return;
  }
  if (s.store) s.store->Log(v.uid, v.ip, "open", skill->Rel);
  if (skill->body.size() <= kStreamBodyFrom) {
    Json j;
    j["body"] = skill->body;
    j["invoke"] = InvokeHint(skill->Name);
    j["skill"] = toJSON(*skill);
    writeJSON(res, j);
    return;
  }
  // A long body (up to 4 MiB) is encoded piece by piece as the client reads,
  // from the published skill itself: a hundred slow readers of one large
  // skill then hold a hundred small buffers, not a hundred copies.
  struct Stream {
    std::shared_ptr<const Skill> skill;
    std::string head, tail, buf;
    size_t pos = 0;
    int stage = 0;
  };
  auto st = std::make_shared<Stream>();
  st->skill = skill;
  st->head = "{\"body\":\"";
  st->tail = "\",\"invoke\":" + encodeJSON(InvokeHint(skill->Name)) + ",\"skill\":" + encodeJSON(toJSON(*skill)) + "}\n";
  res.status = 200;
  res.set_stream(kUnknownLength, "application/json; charset=utf-8", [st](size_t) -> std::string_view {
    switch (st->stage) {
      case 0:
        st->stage = 1;
        return st->head;
      case 1:
        st->buf.clear();
        if (appendJSONStringPiece(st->buf, st->skill->body, st->pos, kStreamPiece)) return st->buf;
        st->stage = 2;
        return st->tail;
      default:
        return {};
    }
  });
}

void handleSearch(Server& s, const Request& req, Response& res) {
  std::string q = trimSpace(queryValue(req, "q"));
  std::shared_ptr<const Index> idx = s.index();
  // The answer is written as text, one run of hits per kind (name,
  // description, body): a list of thousands of hits costs several times more
  // as a JSON tree encoded afterwards, and the runs joined in kind order are
  // the list stably sorted by kind. Keys in field order: name, where, excerpt,
  // rel (the path tells apart skills of two teams that share a name).
  using Runs = std::array<std::string, 3>;
  auto add = [](Runs& runs, int kind, const Skill& sk, const std::string& excerpt) {
    static const char* const kWhere[] = {"name", "description", "body"};
    std::string& out = runs[kind];
    if (!out.empty()) out += ',';
    out += "{\"name\":";
    appendJSONString(out, sk.Name);
    out += ",\"where\":\"";
    out += kWhere[kind];
    out += "\",\"excerpt\":";
    appendJSONString(out, excerpt);
    out += ",\"rel\":";
    appendJSONString(out, sk.Rel);
    out += '}';
  };
  std::vector<Runs> parts(1);
  if (!q.empty() && idx) {
    const std::string lq = toLower(q);
    const auto& skills = idx->Skills;
    auto searchRange = [&](size_t from, size_t to, Runs& runs) {
      for (size_t i = from; i < to; i++) {
        const Skill* sk = skills[i].get();
        if (sk->IsCopy) continue;
        size_t at;
        if (findBytes(sk->lowerName, lq) != std::string::npos || findBytes(sk->lowerDirName, lq) != std::string::npos) {
          add(runs, 0, *sk, sk->Description);
        } else if ((at = findBytes(sk->lowerDescription, lq)) != std::string::npos) {
          add(runs, 1, *sk, excerptAt(sk->Description, sk->lowerDescription, at, sk->utf8Description));
        } else if ((at = findBytes(sk->lowerBody, lq)) != std::string::npos) {
          add(runs, 2, *sk, excerptAt(sk->body, sk->lowerBody, at, sk->utf8Body));
        }
      }
    };
    // A large catalog is searched in two halves side by side (the search
    // runs as the visitor types, so its latency is what they feel); the
    // halves' runs are joined in index order.
    if (skills.size() >= kParallelSearchFrom) {
      parts.resize(2);
      size_t mid = skills.size() / 2;
      std::thread other([&] { searchRange(mid, skills.size(), parts[1]); });
      searchRange(0, mid, parts[0]);
      other.join();
    } else {
      searchRange(0, skills.size(), parts[0]);
    }
  }
  std::string body = "[";
  for (int kind = 0; kind < 3; kind++) {
    for (const Runs& runs : parts) {
      if (runs[kind].empty()) continue;
      if (body.size() > 1) body += ',';
      body += runs[kind];
    }
  }
  body += "]\n";
  // A common word finds most of a large catalog: thousands of hits with
  // their excerpts, megabytes, for every pause in typing. Compressed at the
  // fastest level it is a sixth of that for a few milliseconds of work.
  res.set_header("Vary", "Accept-Encoding");
  if (body.size() >= kGzipSearchFrom && AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
    std::string gz = Gzip(body, 1);
    if (!gz.empty()) {
      res.set_header("Content-Encoding", "gzip");
      body = std::move(gz);
    }
  }
  res.status = 200;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

void handleStar(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  std::string rel = trimSpace(formValue(req, "rel"));
  if (rel.empty()) {
    writeJSON(res, refusal("缺少技能"));
    return;
  }
  auto skill = findSkill(s.index(), rel, [](const Skill& sk) -> const std::string& { return sk.Rel; });
  if (!skill) {
    writeJSON(res, refusal("没有这个技能"));
    return;
  }
  limiter::Verdict verdict = cooldowns().allowAction(v.uid, "star");
  if (!verdict.allowed) {
    writeJSON(res, refusal(waitMsg(std::chrono::duration_cast<std::chrono::nanoseconds>(verdict.wait))));
    return;
  }
  if (!s.store) {  // serve always has one; only a bare test set-up lacks it
    writeText(res, 500, "Internal Server Error");
    return;
  }
  auto [on, count] = s.store->ToggleStar(v.uid, rel);
  s.store->Log(v.uid, v.ip, on ? "star" : "unstar", rel);
  Json j;
  j["count"] = count;
  j["ok"] = true;
  j["on"] = on;
  writeJSON(res, j);
}
