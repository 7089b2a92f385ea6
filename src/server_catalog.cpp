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
#include <unicode/ucol.h>

#include "abuse.h"
#include "agents.h"
#include "search.h"
#include "server.h"
#include "store.h"
#include "text.h"

namespace {

// Skill bodies above this size are sent as a stream, in pieces of about kStreamPiece.
constexpr size_t kStreamBodyFrom = 64 * 1024;
constexpr size_t kStreamPiece = 32 * 1024;
// Search answers from this size on are compressed for clients that accept it.
constexpr size_t kGzipSearchFrom = 32 * 1024;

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
  res.set_stream(total, type, [pub = std::move(pub), shared = std::move(shared), own = std::move(own)](size_t offset) {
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

// The skills the page's list opens with, in its order: newest change first,
// then by name as Chinese readers sort (the page's collator is ICU's as well),
// then by path. Copies are not listed.
std::vector<std::shared_ptr<const Skill>> firstScreen(const Index& idx, size_t n, int& listed) {
  std::vector<std::shared_ptr<const Skill>> all;
  for (const auto& s : idx.Skills)
    if (!s->IsCopy) all.push_back(s);
  listed = static_cast<int>(all.size());
  n = std::min(n, all.size());
  UErrorCode err = U_ZERO_ERROR;
  UCollator* coll = ucol_open("zh", &err);
  auto byName = [&](const std::string& a, const std::string& b) {
    if (!coll) return a.compare(b);
    UErrorCode e = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(coll, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                          static_cast<int32_t>(b.size()), &e);
    return U_FAILURE(e) ? a.compare(b) : static_cast<int>(r);
  };
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const auto& a, const auto& b) {
                      if (a->ModifiedAt != b->ModifiedAt) return a->ModifiedAt > b->ModifiedAt;
                      int c = byName(a->Name, b->Name);
                      return c != 0 ? c < 0 : a->Rel < b->Rel;
                    });
  if (coll) ucol_close(coll);
  all.resize(n);
  return all;
}

Json refusal(const std::string& msg) {
  Json j;
  j["error"] = msg;
  j["ok"] = false;
  return j;
}

}  // namespace

std::shared_ptr<const Published> PublishIndex(std::shared_ptr<const Index> idx) {
  auto pub = std::make_shared<Published>();
  pub->json = encodeIndex(*idx);
  if (!pub->json.empty()) {
    pub->tag = digest16(pub->json);
    pub->gz = GzipStart({kIndexHead, pub->json});
    Index first;
    first.Repo = idx->Repo;
    first.Commit = idx->Commit;
    first.Skills = firstScreen(*idx, kFirstScreen, pub->listed);
    for (const auto& s : first.Skills) pub->firstRels.push_back(s->Rel);
    // Sent as any index is: in path order. The page orders the list itself.
    std::sort(first.Skills.begin(), first.Skills.end(), [](const auto& a, const auto& b) { return a->Rel < b->Rel; });
    first.Teams = idx->Teams;
    first.stats = idx->stats;
    pub->firstJSON = encodeIndex(first);
    if (!pub->firstJSON.empty()) pub->firstGz = GzipStart({kIndexHead, pub->firstJSON});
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
  // "?part=first" asks for the page's first screen only (see Published); the
  // whole list follows in a second request.
  const bool first = queryValue(req, "part") == "first" && !pub->firstJSON.empty();
  std::shared_ptr<const std::map<std::string, int>> stars;
  std::optional<std::vector<std::string>> mine;
  if (s.store) {
    stars = s.store->StarTally();
    mine = s.store->StarsOf(v.uid);
  }
  Json starsJSON = nullptr;
  if (stars && first) {
    starsJSON = Json::object();
    for (const std::string& rel : pub->firstRels)
      if (auto it = stars->find(rel); it != stars->end()) starsJSON[rel] = it->second;
  } else if (stars) {
    starsJSON = Json(*stars);
  }
  Json mineJSON = mine ? Json(*mine) : Json::array();
  // Keys in byte order: index, me, mine, (partial,) stars. Only the visitor's
  // parts are encoded here; the index text was encoded once when it was published.
  std::string tail = ",\"me\":" + encodeJSON(Json(v.name)) + ",\"mine\":" + encodeJSON(mineJSON);
  if (first) tail += ",\"partial\":{\"listed\":" + std::to_string(pub->listed) + "}";
  tail += ",\"stars\":" + encodeJSON(starsJSON) + "}\n";
  const std::string type = "application/json; charset=utf-8";
  const bool gzip = AcceptsGzip(req.get_header_value("Accept-Encoding"));
  res.set_header("Vary", "Accept-Encoding");
  if (first) {
    // Small, and read once per page load: sent whole every time.
    res.set_header("Cache-Control", "private, no-store");
    std::string end = gzip && !pub->firstGz.bytes.empty() ? GzipFinish(pub->firstGz, tail) : "";
    if (!end.empty()) {
      res.set_header("Content-Encoding", "gzip");
      writeSpliced(res, type, pub, {pub->firstGz.bytes}, std::move(end));
    } else {
      writeSpliced(res, type, pub, {kIndexHead, pub->firstJSON}, std::move(tail));
    }
    return;
  }
  // The answer is the visitor's own, and a page that comes back revalidates
  // it: an unchanged index and unchanged stars cost a 304 instead of the
  // whole catalog. The tag is weak because the gzip and plain forms share it.
  std::string etag = "W/\"" + pub->tag + "-" + digest16(tail) + "\"";
  res.set_header("ETag", etag);
  res.set_header("Cache-Control", "private, no-cache");
  if (req.has_header("If-None-Match") && matchesTag(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  if (!pub->gz.bytes.empty() && gzip) {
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
  st->tail =
      "\",\"invoke\":" + encodeJSON(InvokeHint(skill->Name)) + ",\"skill\":" + encodeJSON(toJSON(*skill)) + "}\n";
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
  std::shared_ptr<const Index> idx = s.index();
  std::string body = idx ? Search(*idx, queryValue(req, "q")) : std::string("[]");
  body += '\n';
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
  auto skill = FindSkill(s.index().get(), "", rel);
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
