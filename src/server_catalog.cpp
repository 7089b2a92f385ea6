// The catalog endpoints: the whole index with star counts, one skill with its
// body and invocation hints, keyword search, and the star toggle.
#include <string.h>

#include <algorithm>

#include "abuse.h"
#include "agents.h"
#include "server.h"
#include "store.h"
#include "text.h"

namespace {

// Characters of context kept before a match, and the whole window's size.
constexpr size_t kExcerptBefore = 40;
constexpr size_t kExcerptWindow = 140;

struct Hit {
  std::string Name;
  std::string Where;  // "name", "description" or "body"
  std::string Excerpt;
};

Json toJSON(const Hit& h) {
  Json j;
  j["name"] = h.Name;
  j["where"] = h.Where;
  j["excerpt"] = h.Excerpt;
  return j;
}

int whereRank(const std::string& where) {
  if (where == "name") return 0;
  if (where == "description") return 1;
  return 2;
}

// Byte offset of needle in hay, or npos. glibc's memmem is a two-way search,
// which keeps a scan of every body per request cheap.
size_t findBytes(const std::string& hay, const std::string& needle) {
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string::npos;
}

// excerpt with the lower-cased text and query already at hand. Simple
// lower-casing maps code point to code point, so a position counted in the
// lower-cased text is the same character position in the original.
std::string excerptOf(const std::string& text, const std::string& lowerText, const std::string& lowerQuery) {
  size_t at = findBytes(lowerText, lowerQuery);
  if (at == std::string::npos) at = 0;
  size_t m = runeCount(std::string_view(lowerText).substr(0, at));
  size_t n = runeCount(text);
  size_t s = m > kExcerptBefore ? m - kExcerptBefore : 0;
  size_t e = std::min(s + kExcerptWindow, n);
  size_t from = runeOffset(text, s);
  size_t to = runeOffset(text, e);
  std::string window = text.substr(from, to - from);
  std::replace(window.begin(), window.end(), '\n', ' ');
  std::string out;
  if (s > 0) out += "…";
  out += window;
  if (e < n) out += "…";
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

Json refusal(const std::string& msg) {
  Json j;
  j["error"] = msg;
  j["ok"] = false;
  return j;
}

}  // namespace

std::string excerpt(const std::string& text, const std::string& query) {
  return excerptOf(text, toLower(text), toLower(query));
}

void handleIndex(Server& s, const httplib::Request& req, httplib::Response& res) {
  Visitor v = s.identify(res, req);
  std::shared_ptr<const Published> pub = s.published();
  if (!pub) {
    Json empty;
    empty["skills"] = Json::array();
    empty["teams"] = Json::array();
    writeJSON(res, empty);
    return;
  }
  if (pub->json.empty()) {  // the index could not be encoded at publish time
    writeRawJSON(res, "");
    return;
  }
  std::optional<std::map<std::string, int>> stars;
  std::optional<std::vector<std::string>> mine;
  if (s.store) {
    stars = s.store->StarCounts();
    mine = s.store->StarsOf(v.uid);
  }
  Json starsJSON = stars ? Json(*stars) : Json(nullptr);
  Json mineJSON = mine ? Json(*mine) : Json::array();
  // The index was encoded once when it was published; only the visitor's
  // parts are encoded here. Keys in byte order: index, me, mine, stars.
  std::string me = encodeJSON(Json(v.name));
  std::string mineText = encodeJSON(mineJSON);
  std::string starsText = encodeJSON(starsJSON);
  std::string out;
  out.reserve(pub->json.size() + me.size() + mineText.size() + starsText.size() + 64);
  out += "{\"index\":";
  out += pub->json;
  out += ",\"me\":";
  out += me;
  out += ",\"mine\":";
  out += mineText;
  out += ",\"stars\":";
  out += starsText;
  out += "}";
  writeRawJSON(res, out);
}

void handleSkill(Server& s, const httplib::Request& req, httplib::Response& res) {
  Visitor v = s.identify(res, req);
  std::string name = queryValue(req, "name");
  auto skill = findSkill(s.index(), name, [](const Skill& sk) -> const std::string& { return sk.Name; });
  if (!skill) {
    writeText(res, 404, "not found");
    return;
  }
  if (s.store) s.store->Log(v.uid, v.ip, "open", skill->Rel);
  Json j;
  j["body"] = skill->body;
  j["invoke"] = InvokeHint(skill->Name);
  j["skill"] = toJSON(*skill);
  writeJSON(res, j);
}

void handleSearch(Server& s, const httplib::Request& req, httplib::Response& res) {
  std::string q = trimSpace(queryValue(req, "q"));
  std::shared_ptr<const Index> idx = s.index();
  std::vector<Hit> hits;
  if (!q.empty() && idx) {
    std::string lq = toLower(q);
    for (const auto& sk : idx->Skills) {
      if (sk->IsCopy) continue;
      if (findBytes(sk->lowerName, lq) != std::string::npos || findBytes(sk->lowerDirName, lq) != std::string::npos) {
        hits.push_back({sk->Name, "name", sk->Description});
      } else if (findBytes(sk->lowerDescription, lq) != std::string::npos) {
        hits.push_back({sk->Name, "description", excerptOf(sk->Description, sk->lowerDescription, lq)});
      } else if (findBytes(sk->lowerBody, lq) != std::string::npos) {
        hits.push_back({sk->Name, "body", excerptOf(sk->body, sk->lowerBody, lq)});
      }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return whereRank(a.Where) < whereRank(b.Where); });
  }
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(toJSON(h));
  writeJSON(res, list);
}

void handleStar(Server& s, const httplib::Request& req, httplib::Response& res) {
  Visitor v = s.identify(res, req);
  if (req.method != "POST") {
    writeText(res, 405, "只接受 POST");
    return;
  }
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
