#include "jsonio.h"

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

std::optional<Json> parseJSON(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}
