// The one JSON vocabulary of the service. Writing: compact, records in field
// order (ordered_json), map keys in byte order, "<", ">", "&", U+2028 and
// U+2029 written as \u escapes, invalid UTF-8 replaced by U+FFFD. Reading:
// the lenient readers below, shared by every peer whose answers are decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

using Json = nlohmann::ordered_json;

// An answer object of loose keys, written in byte order of its keys like
// every map-shaped answer of the service.
Json sortedObject(std::map<std::string, Json> fields);

// Encodes v; never throws.
std::string encodeJSON(const Json& v);

// Appends s as a JSON string, exactly as encodeJSON(Json(s)) writes it, to
// out. Valid UTF-8 is escaped here in one pass; anything else goes through
// encodeJSON. For answers assembled as text, such as long hit lists.
void appendJSONString(std::string& out, std::string_view s);

// The same encoding in stretches, for long texts sent as the client reads:
// appends the encoding (without quotes) of the next stretch of about `piece`
// bytes of s from pos, moves pos on, and returns false once s is used up.
// The stretches joined equal appendJSONString's output between its quotes.
bool appendJSONStringPiece(std::string& out, std::string_view s, size_t& pos, size_t piece);

// Lenient reading, the way gateways and models are read throughout: keys are
// matched to field names without regard to letter case, unknown keys are
// ignored, a missing key or a null leaves the field as it is, and a value of
// the wrong type (a number where text is expected) fails the whole read.
struct JsonField {
  const char* key;
  std::function<Outcome(const Json&)> take;
};
// v must be an object (null reads as nothing); fields are taken in the
// object's key order, so a later key of the same name wins.
Outcome readFields(const Json& v, const std::vector<JsonField>& fields);
Outcome readText(const Json& v, std::string& out);
Outcome readBool(const Json& v, bool& out);
Outcome readInt(const Json& v, int64_t& out);
// Takers for readFields that store the value in out, which must outlive the read.
std::function<Outcome(const Json&)> into(std::string& out);
std::function<Outcome(const Json&)> into(bool& out);
std::function<Outcome(const Json&)> into(int64_t& out);
// A list of objects, each read by readOne into a fresh T; null empties it.
template <typename T>
Outcome readList(const Json& v, std::vector<T>& out, const std::function<Outcome(const Json&, T&)>& readOne) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Err("cannot read " + std::string(v.type_name()) + " into a list");
  std::vector<T> items;
  for (const auto& e : v) {
    T item{};
    if (Outcome o = readOne(e, item); !o) return o;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}
// text holding exactly one JSON value (white space around it allowed).
// Invalid UTF-8 is read as U+FFFD. The parser's message on failure.
Result<Json> parseOne(const std::string& text);
// The first JSON value of text; whatever follows it is not read.
Result<Json> parseFirst(const std::string& text);
