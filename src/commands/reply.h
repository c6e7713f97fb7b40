// commands: how command results become the JSON text sent to the page. Record types provide
// `std::string to_json(const T&)` in their own namespace (found by argument-dependent lookup).
#pragma once

#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace commands {

inline std::string encode_reply(std::nullptr_t) { return "null"; }
inline std::string encode_reply(bool value) { return value ? "true" : "false"; }
inline std::string encode_reply(uint64_t value) { return std::to_string(value); }
inline std::string encode_reply(const std::string& text) { return util::json_quote(text); }
inline std::string encode_reply(const util::Json& value) { return util::json_dump(value); }
inline std::string encode_reply(const util::OrderedJson& value) { return util::json_dump(value); }

template <typename T>
std::string encode_reply(const T& value);

template <typename T>
std::string encode_reply(const std::optional<T>& value) {
  return value ? encode_reply(*value) : std::string("null");
}

template <typename T>
std::string encode_reply(const std::vector<T>& list) {
  return util::json_array(list, [](const T& item) { return encode_reply(item); });
}

// Records: their own to_json.
template <typename T>
std::string encode_reply(const T& value) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return std::to_string(value);
  } else {
    return to_json(value);
  }
}

}  // namespace commands
