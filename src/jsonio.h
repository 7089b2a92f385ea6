// The one JSON encoding of the service: compact, records in field order
// (ordered_json), map keys in byte order, "<", ">", "&", U+2028 and U+2029
// written as \u escapes, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <map>
#include <string>
#include <string_view>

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

// Parses text; nullopt (and no exception) when it is not one JSON value.
std::optional<Json> parseJSON(const std::string& text);
