// The one JSON encoding of the service: compact, records in field order
// (ordered_json), map keys in byte order, "<", ">", "&", U+2028 and U+2029
// written as \u escapes, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using Json = nlohmann::ordered_json;

// Encodes v; never throws.
std::string encodeJSON(const Json& v);

// Parses text; nullopt (and no exception) when it is not one JSON value.
std::optional<Json> parseJSON(const std::string& text);
