#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// Header of a gzip member: deflate, no name or time, made on Unix.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
constexpr size_t kOutPiece = 64 * 1024;
// zlib counts input in unsigned int; longer texts go in slices.
constexpr size_t kInSlice = 1u << 30;

// Runs text through an open raw deflate stream, appending to out; the last
// slice is given flush. False on a zlib error.
bool deflateInto(z_stream& z, std::string_view text, int flush, std::string& out) {
  size_t pos = 0;
  do {
    size_t n = std::min(kInSlice, text.size() - pos);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + pos));
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    int mode = pos == text.size() ? flush : Z_NO_FLUSH;
    for (;;) {
      size_t had = out.size();
      out.resize(had + kOutPiece);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      z.avail_out = static_cast<uInt>(kOutPiece);
      int rc = deflate(&z, mode);
      out.resize(had + kOutPiece - z.avail_out);
      if (rc == Z_STREAM_ERROR) return false;
      if (rc == Z_STREAM_END) break;
      // Done with this slice once zlib left output room unused: all input
      // is taken and, for a flush, everything pending has been written.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
  } while (pos < text.size());
  return true;
}

// One raw deflate stream of the parts in turn; only the last is given flush.
bool rawDeflate(std::initializer_list<std::string_view> parts, int level, int flush, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  bool ok = true;
  size_t left = parts.size();
  for (std::string_view part : parts) ok = ok && deflateInto(z, part, --left == 0 ? flush : Z_NO_FLUSH, out);
  deflateEnd(&z);
  return ok;
}

uint32_t crcOf(uint32_t crc, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = std::min(kInSlice, text.size() - pos);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(text.data() + pos), static_cast<uInt>(n)));
    pos += n;
  }
  return crc;
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

GzipHead GzipStart(std::initializer_list<std::string_view> parts, int level) {
  GzipHead h;
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  // A sync flush ends the stream on a byte boundary with no final block, so
  // a second stream's blocks can follow it directly.
  if (!rawDeflate(parts, level, Z_SYNC_FLUSH, out)) return h;
  h.bytes = std::move(out);
  h.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  for (std::string_view part : parts) {
    h.crc = crcOf(h.crc, part);
    h.size += part.size();
  }
  return h;
}

std::string GzipFinish(const GzipHead& head, std::string_view tail) {
  if (head.bytes.empty()) return "";
  std::string out;
  // The visitor's part is small; the default level costs nothing there.
  if (!rawDeflate({tail}, Z_DEFAULT_COMPRESSION, Z_FINISH, out)) return "";
  uint32_t tailCrc = crcOf(static_cast<uint32_t>(crc32(0, nullptr, 0)), tail);
  uint32_t crc = static_cast<uint32_t>(crc32_combine(head.crc, tailCrc, static_cast<z_off_t>(tail.size())));
  putLE32(out, crc);
  putLE32(out, static_cast<uint32_t>(head.size + tail.size()));  // the length modulo 2^32, as gzip stores it
  return out;
}

std::string Gzip(std::string_view text, int level) {
  GzipHead h = GzipStart({text}, level);
  if (h.bytes.empty()) return "";
  std::string end = GzipFinish(h, "");
  if (end.empty()) return "";
  return h.bytes + end;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  int gzip = -1, any = -1;  // -1 not named, 0 refused, 1 accepted
  size_t pos = 0;
  while (pos <= acceptEncoding.size()) {
    size_t comma = acceptEncoding.find(',', pos);
    if (comma == std::string_view::npos) comma = acceptEncoding.size();
    std::string_view item = acceptEncoding.substr(pos, comma - pos);
    pos = comma + 1;
    size_t semi = item.find(';');
    std::string coding = lowerTrim(item.substr(0, semi));
    bool accepted = true;
    while (semi != std::string_view::npos) {
      size_t next = item.find(';', semi + 1);
      std::string param = lowerTrim(item.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
      if (param.rfind("q=", 0) == 0) {
        double q = 0;
        std::from_chars(param.data() + 2, param.data() + param.size(), q);
        accepted = q > 0;
      }
      semi = next;
    }
    if (coding == "gzip" || coding == "x-gzip")
      gzip = accepted;
    else if (coding == "*")
      any = accepted;
  }
  if (gzip >= 0) return gzip == 1;
  return any == 1;
}
