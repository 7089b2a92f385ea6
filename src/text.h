// Text helpers shared by every unit: Unicode-aware trimming, lower-casing and
// counting (code points, Unicode White_Space, simple lower-case mapping via ICU),
// URL encodings, Go-style quoting and duration texts. All functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Decodes one code point at s[i]; returns its length, or 0 for an invalid
// byte. Inline: counting and cutting loops call it once per character.
inline size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    out = b;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD and decoding
// moves on by one byte (as Go's range loop does).
std::vector<char32_t> toRunes(std::string_view s);
std::string fromRunes(const std::vector<char32_t>& r);
void appendRune(std::string& out, char32_t c);

// True when s is well-formed UTF-8 (no invalid byte in the sense of decodeRune).
bool validUTF8(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t runeCount(std::string_view s);
// The first n code points of s, byte-exact (invalid bytes kept as they are).
std::string cutRunes(std::string_view s, size_t n);
// Byte offset of the n-th code point (or s.size()).
size_t runeOffset(std::string_view s, size_t n);

bool isSpaceRune(char32_t c);  // Unicode White_Space
// Trims Unicode White_Space at both ends.
std::string trimSpace(std::string_view s);
// Trims only ASCII white space (space, tab, LF, CR, FF, VT).
std::string trimASCIISpace(std::string_view s);
// Each run of line breaks (LF, CR, VT, FF, NEL, U+2028, U+2029) becomes one
// space; everything else, invalid bytes included, stays as it is.
std::string oneLine(std::string_view s);
// Unicode simple lower-case mapping, code point by code point. Invalid bytes
// are kept unchanged so that lower-casing never moves byte offsets of ASCII.
std::string toLower(std::string_view s);
// ASCII-only lower-casing.
std::string asciiLower(std::string_view s);
bool isASCII(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view needle);

// Percent-encoding of one URL path segment: letters, digits, "-_.~" and
// "$&+:=@" stay; every other byte becomes %XX (upper-case hex).
std::string pathEscape(std::string_view s);
// Form encoding of a query value: space becomes "+", letters, digits and
// "-_.~" stay, every other byte becomes %XX.
std::string formEscape(std::string_view s);
// Percent-decoding with path rules ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);

// Go's %q: double-quoted, with \" \\ and escapes for non-printable runes;
// printable non-ASCII stays as it is.
std::string goQuote(std::string_view s);

// Go's time.Duration String(): "0s", "850ms", "1.25s", "1m2.5s", "1h0m0s".
std::string durationText(std::chrono::nanoseconds d);
// Rounds d to a multiple of unit (halves away from zero), as Go's Round.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);
// Parses a Go duration text such as "10m", "90s", "1h30m", "1.5h"; nullopt when malformed.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Lower-case hex of the bytes.
std::string hexLower(const unsigned char* p, size_t n);

// Two-character pieces of text without white space; one character alone for
// a one-character text. Does not lower-case.
std::set<std::string> bigrams(const std::string& text);
// An author text as a name: trimmed, cut before the first "(" or "（" that is
// not at the start.
std::string cleanAuthor(std::string_view s);
