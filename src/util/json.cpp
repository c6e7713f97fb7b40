#include "util/json.h"

#include <charconv>
#include <cmath>

namespace util {

std::string json_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string json_quote(std::string_view text) { return json_dump(Json(std::string(text))); }

std::string json_float(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

bool json_parse(std::string_view text, Json& out, std::string* error, int max_depth) {
  // The parser takes a NUL byte for the end of the input and would accept what stands before it; JSON
  // never holds a raw NUL, so such a text is as invalid as one with any other trailing bytes.
  if (text.find('\0') != std::string_view::npos) {
    if (error) *error = "invalid JSON";
    return false;
  }
  // Reject overly deep documents before the recursive parser sees them.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        if (error) *error = "nesting too deep";
        return false;
      }
    } else if (c == ']' || c == '}') --depth;
  }
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) {
    if (error) *error = "invalid JSON";
    return false;
  }
  return true;
}

std::optional<std::string> json_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace util
