#include "search.h"

#include <string.h>

#include <array>
#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "jsonio.h"
#include "text.h"

namespace {

// Characters of context kept before a match, and the whole window's size.
constexpr size_t kExcerptBefore = 40;
constexpr size_t kExcerptWindow = 140;
// Catalogs from this size on are searched on two threads.
constexpr size_t kParallelSearchFrom = 1000;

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

}  // namespace

std::string excerpt(const std::string& text, const std::string& query) {
  std::string lowerText = toLower(text);
  size_t at = findBytes(lowerText, toLower(query));
  return excerptAt(text, lowerText, at == std::string::npos ? 0 : at, validUTF8(text));
}

std::string Search(const Index& idx, const std::string& query) {
  const std::string q = trimSpace(query);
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
  if (!q.empty()) {
    const std::string lq = toLower(q);
    const auto& skills = idx.Skills;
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
  body += ']';
  return body;
}
