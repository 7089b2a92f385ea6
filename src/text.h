// Text helpers shared by every unit: Unicode-aware trimming, lower-casing and
// counting (code points, Unicode White_Space, simple lower-case mapping via ICU),
// URL encodings, Go-style quoting and duration texts. All functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD and decoding
// moves on by one byte (as Go's range loop does).
std::vector<char32_t> toRunes(std::string_view s);
std::string fromRunes(const std::vector<char32_t>& r);
void appendRune(std::string& out, char32_t c);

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
// Percent-decoding with path rules ("+" stays "+"); false on a malformed escape.
bool pathUnescape(std::string_view s, std::string& out);

// Go's %q: double-quoted, with \" \\ and escapes for non-printable runes;
// printable non-ASCII stays as it is.
std::string goQuote(std::string_view s);

// Go's time.Duration String(): "0s", "850ms", "1.25s", "1m2.5s", "1h0m0s".
std::string durationText(std::chrono::nanoseconds d);
// Rounds d to a multiple of unit (halves away from zero), as Go's Round.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);
// Parses a Go duration text such as "10m", "90s", "1h30m", "1.5h"; false when malformed.
bool parseDuration(std::string_view s, std::chrono::nanoseconds& out);

// Lower-case hex of the bytes.
std::string hexLower(const unsigned char* p, size_t n);
