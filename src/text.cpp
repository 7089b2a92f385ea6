/*
 * Builds the text helpers on one UTF-8 decoder, decodeRune. Wherever it rejects a byte, the
 * counting, cutting and converting loops step past that single byte and treat it as one unit, so
 * malformed input never stalls them. The counting loops skip pure-ASCII runs eight bytes at a time
 * through asciiWord. White space, case and printability come from ICU. The escaping, quoting,
 * duration, bigram and author helpers use these primitives and keep no state between calls.
 */
#include "text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

size_t decodeAt(std::string_view s, size_t i, char32_t& out) { return decodeRune(s, i, out); }

}  // namespace

// Picks 1 to 4 bytes by the code point's range. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9. The lead byte carries the high bits and each continuation byte
// carries six more.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<char32_t> toRunes(std::string_view s) {
  std::vector<char32_t> r;
  // Each code point takes at least one byte, so s.size() is an upper bound on the number of runes.
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decodeAt(s, i, c);
    if (n == 0) {
      r.push_back(0xFFFD);
      i++;
    } else {
      r.push_back(c);
      i += n;
    }
  }
  return r;
}

std::string fromRunes(const std::vector<char32_t>& r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) appendRune(out, c);
  return out;
}

namespace {

// True when the eight bytes at p are all ASCII. Most text is mostly ASCII,
// so the counting loops below skip such runs eight bytes at a time.
bool asciiWord(const char* p) {
  // memcpy reads the eight bytes without any alignment requirement. Masking the top bit of each
  // byte finds any byte of 0x80 or more.
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

size_t runeOffset(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    while (n >= 8 && i + 8 <= s.size() && asciiWord(s.data() + i)) i += 8, n -= 8;
    if (n == 0 || i >= s.size()) break;
    char32_t c;
    size_t len = decodeAt(s, i, c);
    // An invalid byte advances by one and counts as one code point, the same as in runeCount and
    // toRunes.
    i += len == 0 ? 1 : len;
    n--;
  }
  return i;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size() && asciiWord(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    char32_t c;
    size_t len = decodeAt(s, i, c);
    // Stops at the first byte that decodeRune rejects, including a sequence cut short at the end
    // of s.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size() && asciiWord(s.data() + i)) i += 8, count += 8;
    if (i >= s.size()) break;
    char32_t c;
    size_t len = decodeAt(s, i, c);
    i += len == 0 ? 1 : len;
    count++;
  }
  return count;
}

std::string cutRunes(std::string_view s, size_t n) { return std::string(s.substr(0, runeOffset(s, n))); }

bool isSpaceRune(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t c;
    size_t len = decodeAt(s, b, c);
    // Trimming from the front stops at an invalid byte as well as at a non-space.
    if (len == 0 || !isSpaceRune(c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) start--;
    char32_t c;
    size_t len = decodeAt(s, start, c);
    // The decoded sequence must end exactly at e. Otherwise the tail is not a whole valid code
    // point, and trimming stops there.
    if (len == 0 || start + len != e || !isSpaceRune(c)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string trimASCIISpace(std::string_view s) {
  // Compares single bytes only, so non-ASCII white space such as U+00A0 is kept.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) b++;
  while (e > b && sp(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBreak = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = decodeRune(s, i, c);
    bool lineBreak =
        len > 0 && (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029);
    // An invalid byte is copied through as one byte and ends any run of breaks.
    if (len == 0) len = 1;
    if (lineBreak) {
      // Because inBreak carries over between iterations, "\r\n" or "\n\n\n" all collapse to a
      // single space.
      if (!inBreak) out += ' ';
    } else {
      out.append(s.substr(i, len));
    }
    inBreak = lineBreak;
    i += len;
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII takes the fast path. Adding 32 maps 'A'..'Z' onto 'a'..'z'.
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      i++;
      continue;
    }
    char32_t c;
    size_t len = decodeAt(s, i, c);
    if (len == 0) {
      out += s[i];
      i++;
      continue;
    }
    // ICU's simple mapping works on one code point at a time. The lower-case form can encode to a
    // different number of bytes than the original.
    appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    i += len;
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// substr clamps to s, so a prefix longer than s compares unequal rather than throwing.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The result always holds at least one piece, and adjacent separators give empty pieces. For
// example, "a,,b" on "," gives "a", "", "b", and an empty s gives {""}.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    // Matches are found left to right and do not overlap. The search resumes just after each
    // replaced match.
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {
// Upper-case digits for %XX, indexed by nibble. For example, byte 0x2F becomes "%2F".
const char kHex[] = "0123456789ABCDEF";
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
}  // namespace

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> pathUnescape(std::string_view s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // An escape needs two characters after '%'. A trailing "%" or "%4" makes the whole result
    // nullopt.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte may take any value, including NUL or bytes that are not valid UTF-8.
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return r;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len = decodeAt(s, i, c);
    if (len == 0) {
      char buf[8];
      // A byte that decodeRune rejects is written as \x with two lower-case hex digits.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    i += len;
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next code point. i has already advanced past
        // this one.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
    // the ASCII space; other spaces and controls are escaped.
    bool printable;
    if (c < 0x80) {
      printable = c >= 0x20 && c < 0x7F;
    } else {
      int8_t t = u_charType(static_cast<UChar32>(c));
      printable = !(t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
                    t == U_UNASSIGNED || t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR);
    }
    if (printable) {
      appendRune(out, c);
      continue;
    }
    char buf[16];
    if (c < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buf;
  }
  out += '"';
  return out;
}

namespace {
// Writes v / 10^prec with the trailing zeros of the fraction removed.
std::string fracText(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; i++) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Pads with leading zeros to prec digits before stripping zeros at the end. For v = 1050 and
    // prec = 3, the fraction 50 becomes "050", then "05", giving "1.05".
    f = std::string(static_cast<size_t>(prec) - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating ns + 1 and adding 1 in unsigned arithmetic keeps the minimum int64 from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second, the unit is chosen by size. For example, 850000000 ns is at least 1e6, and
  // fracText(u, 6) gives "850ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracText(u, 3) + "µs";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t subns = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // For 3723.5 s, h = 1, m = 2 and s = 3, with a 0.5 s remainder in subns. The result is
    // "1h2m3.5s". Minutes appear whenever hours do, even when they are zero.
    std::string sec = fracText(s * 1000000000ULL + subns, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (secs >= 60) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  int64_t m = unit.count();
  if (m <= 0) return d;
  int64_t v = d.count();
  int64_t r = v % m;
  if (v < 0) {
    r = -r;
    // For negative v, r is made positive. For example, with v = -7 and unit 5, r = 2 and 4 < 5, so
    // the result is -5. With v = -8, r = 3 and 6 >= 5, so the result is -10, away from zero.
    if (r + r < m) return std::chrono::nanoseconds(v + r);
    return std::chrono::nanoseconds(v - m + r);
  }
  if (r + r < m) return std::chrono::nanoseconds(v - r);
  return std::chrono::nanoseconds(v + m - r);
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only number accepted without a unit. "-" or "+" alone leaves s empty and
  // fails on the next line.
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    if (i == 0) return std::nullopt;
    std::string num(s.substr(0, i));
    if (num == ".") return std::nullopt;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) j++;
    std::string unit(s.substr(0, j));
    s.remove_prefix(j);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return std::nullopt;
    char* end = nullptr;
    long double v = std::strtold(num.c_str(), &end);
    // strtold must consume the whole number text, so "1.2.3" or "1." followed by another dot is
    // rejected here.
    if (end == num.c_str() || *end != '\0') return std::nullopt;
    // Every term is summed in long double and rounded once at the end. For example, "1h30m" gives
    // 3600e9 + 30*60e9 = 5.4e12 ns.
    total += v * mult;
  }
  // Totals larger than 9.2e18 are rejected before the conversion to int64.
  if (total > 9.2e18L) return std::nullopt;
  auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string hexLower(const unsigned char* p, size_t n) {
  static const char h[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out += h[p[i] >> 4];
    out += h[p[i] & 15];
  }
  return out;
}

std::set<std::string> bigrams(const std::string& text) {
  std::vector<char32_t> r = toRunes(text);
  std::set<std::string> out;
  // A one-character text is returned whole, because it has no pairs. An empty text gives an empty
  // set.
  if (r.size() == 1) {
    out.insert(fromRunes(r));
    return out;
  }
  for (size_t i = 0; i + 1 < r.size(); i++) {
    // Skips any pair that touches white space. For example, "ab c" gives only "ab".
    if (isSpaceRune(r[i]) || isSpaceRune(r[i + 1])) continue;
    out.insert(fromRunes({r[i], r[i + 1]}));
  }
  return out;
}

std::string cleanAuthor(std::string_view s) {
  std::string t = trimSpace(s);
  size_t a = t.find('(');
  size_t b = t.find("（");
  // find returns npos when a parenthesis is absent, so min picks whichever one appears first. When
  // neither appears, the result is npos.
  size_t cut = std::min(a, b);
  // A parenthesis at position 0 would leave nothing, so the trimmed text is kept whole. For
  // example, "Name (ed.)" becomes "Name".
  if (cut == std::string::npos || cut == 0) return t;
  return trimSpace(std::string_view(t).substr(0, cut));
}
