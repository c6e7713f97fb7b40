// The one JSON writing rule set: compact, UTF-8 as is, only '"', '\\' and control characters escaped
// (one-letter escapes for \b \t \n \f \r, else \u00xx in lower case); maps sorted by key.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include <string>
#include <string_view>

namespace util {

using Json = nlohmann::json;               // objects with keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // records with declared field order

// Compact text; invalid UTF-8 inside strings becomes U+FFFD.
std::string json_dump(const Json& value);
std::string json_dump(const OrderedJson& value);

// A JSON string literal (with the quotes) for the given text.
std::string json_quote(std::string_view text);

// Shortest decimal that reads back as the same 32-bit float; integral values keep a ".0";
// non-finite values are written as null.
std::string json_float(float value);

// "[a,b,...]" from each item's JSON text as `write(item)` gives it.
template <typename List, typename Write>
std::string json_array(const List& items, Write write) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += write(item);
  }
  return out + "]";
}

// The text of `object[key]`, or nothing when `object` is no object or the member is missing or not a string.
std::optional<std::string> json_text(const Json& object, const char* key);

// Parses text; nullopt-like failure as an error message. Nesting deeper than max_depth is refused.
bool json_parse(std::string_view text, Json& out, std::string* error = nullptr, int max_depth = 512);

}  // namespace util
