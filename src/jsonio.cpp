#include "jsonio.h"

#include <algorithm>
#include <sstream>

#include "text.h"

std::string encodeJSON(const Json& v) {
  std::string raw;
  try {
    raw = v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (...) {
    return "";
  }
  // "<", ">" and "&" can only occur inside strings in JSON text, so a plain
  // byte substitution is exact; the same holds for U+2028/U+2029.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  if (!validUTF8(s)) {
    out += encodeJSON(Json(std::string(s)));
    return;
  }
  static const char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied as they are
  auto flush = [&](size_t i) { out.append(s.data() + plain, i - plain); };
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char buf[7];
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        if (c < 0x20) {
          buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hex[c >> 4], buf[5] = hex[c & 15],
          buf[6] = 0;
          esc = buf;
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          flush(i);
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          plain = i + 1;
          continue;
        }
    }
    if (!esc) continue;
    flush(i);
    out += esc;
    plain = i + 1;
  }
  flush(s.size());
  out += '"';
}

bool appendJSONStringPiece(std::string& out, std::string_view s, size_t& pos, size_t piece) {
  if (pos >= s.size()) return false;
  size_t end = std::min(s.size(), pos + std::max<size_t>(piece, 1));
  // Only an ASCII byte is never part of a longer sequence, valid or not, so a
  // stretch that ends before one encodes exactly as it does within the whole.
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0x80)) end++;
  std::string quoted;
  appendJSONString(quoted, s.substr(pos, end - pos));
  out.append(quoted, 1, quoted.size() - 2);
  pos = end;
  return true;
}

Json sortedObject(std::map<std::string, Json> fields) {
  Json j = Json::object();
  for (auto& [k, v] : fields) j[k] = std::move(v);
  return j;
}

namespace {

// Go's decoder folds keys with simple case folding; for the ASCII field names
// read here that is lower-casing plus the long s (U+017F) and the Kelvin sign,
// which ICU's lower-casing already maps to "k".
std::string foldKey(const std::string& k) { return replaceAll(toLower(k), "\xC5\xBF", "s"); }

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string parserMessage(const std::exception& e) {
  std::string m = e.what();
  if (!m.empty() && m[0] == '[') {
    size_t end = m.find("] ");
    if (end != std::string::npos) m = m.substr(end + 2);
  }
  return m;
}

// Invalid UTF-8 becomes U+FFFD, as a Go decoder reads it.
std::string replaceInvalidUTF8(const std::string& s) {
  if (isASCII(s)) return s;
  return fromRunes(toRunes(s));
}

}  // namespace

Outcome readText(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Err(std::string("cannot read ") + v.type_name() + " into text");
  out = v.get<std::string>();
  return {};
}

Outcome readBool(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Err(std::string("cannot read ") + v.type_name() + " into a boolean");
  out = v.get<bool>();
  return {};
}

Outcome readInt(const Json& v, int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return Err(std::string("cannot read ") + v.type_name() + " into an integer");
  out = v.get<int64_t>();
  return {};
}

std::function<Outcome(const Json&)> into(std::string& out) {
  return [&out](const Json& v) { return readText(v, out); };
}
std::function<Outcome(const Json&)> into(bool& out) {
  return [&out](const Json& v) { return readBool(v, out); };
}
std::function<Outcome(const Json&)> into(int64_t& out) {
  return [&out](const Json& v) { return readInt(v, out); };
}

Outcome readFields(const Json& v, const std::vector<JsonField>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Err(std::string("cannot read ") + v.type_name() + " into an object");
  for (const auto& [key, val] : v.items()) {
    const JsonField* f = nullptr;
    for (const auto& cand : fields)
      if (key == cand.key) f = &cand;
    if (!f) {
      std::string folded = foldKey(key);
      for (const auto& cand : fields)
        if (folded == cand.key) f = &cand;
    }
    if (!f) continue;
    if (Outcome o = f->take(val); !o) return Err(std::string(f->key) + ": " + o.msg());
  }
  return {};
}

Result<Json> parseOne(const std::string& text) {
  try {
    return Json::parse(replaceInvalidUTF8(text));
  } catch (const std::exception& e) {
    return Err(parserMessage(e));
  }
}

Result<Json> parseFirst(const std::string& text) {
  // The stream reader stops after the first complete value, as a streaming
  // decoder of an HTTP body does.
  std::istringstream in(replaceInvalidUTF8(text));
  Json v;
  try {
    in >> v;
  } catch (const std::exception& e) {
    return Err(parserMessage(e));
  }
  return v;
}
