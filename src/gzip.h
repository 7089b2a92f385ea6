// gzip answers whose large shared start is compressed once: the start is one
// deflate stream flushed to a byte boundary but left open, and each answer
// appends its own small end, compressed on its own, and the trailer. The two
// join into a single gzip member, which every browser reads (some stop
// reading after the first of several members).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct GzipHead {
  std::string bytes;  // gzip header and the unfinished deflate stream; empty when zlib failed
  uint32_t crc = 0;   // CRC-32 of the text compressed so far
  uint64_t size = 0;  // length of that text
};

// Compresses the parts, one after the other, as the start of a gzip member,
// at a zlib level (1 fastest … 9 smallest). Thread-safe; the result may be
// shared by any number of answers.
GzipHead GzipStart(std::initializer_list<std::string_view> parts, int level = 6);

// The bytes that follow head.bytes so that together they are one gzip member
// of the head's text followed by tail. Empty when zlib failed.
std::string GzipFinish(const GzipHead& head, std::string_view tail);

// text as one whole gzip member, or "" when zlib failed.
std::string Gzip(std::string_view text, int level);

// Whether an Accept-Encoding value lets the answer be sent as gzip: "gzip",
// "x-gzip" or "*" with a weight above zero, and gzip not refused by name.
bool AcceptsGzip(std::string_view acceptEncoding);
