// app: decoding one IPC argument from the call's JSON object by its key, with the page-facing error text.
#pragma once

#include "util/json.h"
#include "util/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace app {

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// How a JSON value is named in a wrong-type description: `string "10"`, `integer -1`, `a sequence`, ...
std::string describe_json(const util::Json& value);

// Declared without a body: an argument type that has no specialization below fails to compile
// instead of being decoded in some default way.
template <typename T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static util::Result<std::string> decode(const util::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return util::err("invalid type: " + describe_json(v) + ", expected a string");
  }
};

template <>
struct ArgDecoder<bool> {
  static util::Result<bool> decode(const util::Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return util::err("invalid type: " + describe_json(v) + ", expected a boolean");
  }
};

template <>
struct ArgDecoder<uint64_t> {
  static util::Result<uint64_t> decode(const util::Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A signed integer that gets here has the right type but the wrong range, so -1 is an "invalid
    // value", while 1.5 or "1" falls through to "invalid type".
    if (v.is_number_integer()) return util::err("invalid value: " + describe_json(v) + ", expected an unsigned integer");
    return util::err("invalid type: " + describe_json(v) + ", expected an unsigned integer");
  }
};

template <>
struct ArgDecoder<uint32_t> {
  static util::Result<uint32_t> decode(const util::Json& v) {
    auto wide = ArgDecoder<uint64_t>::decode(v);
    if (!wide.ok()) return std::move(wide).take_error();
    // 4294967295 still passes and 4294967296 is refused; without this check the cast below would
    // turn the latter into 0.
    if (*wide > UINT32_MAX) return util::err("invalid value: " + describe_json(v) + ", expected a 32-bit unsigned integer");
    return static_cast<uint32_t>(*wide);
  }
};

template <>
struct ArgDecoder<int32_t> {
  static util::Result<int32_t> decode(const util::Json& v) {
    if (!v.is_number_integer()) return util::err("invalid type: " + describe_json(v) + ", expected an integer");
    // The JSON library stores unsigned and signed integers apart, and is_number_integer() accepts
    // both. An unsigned value is compared as unsigned, because 18446744073709551615 read as
    // int64_t would become -1 and pass the range check.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > INT32_MAX
                               : v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX) {
      return util::err("invalid value: " + describe_json(v) + ", expected a 32-bit integer");
    }
    return static_cast<int32_t>(v.get<int64_t>());
  }
};

template <>
struct ArgDecoder<std::vector<std::string>> {
  static util::Result<std::vector<std::string>> decode(const util::Json& v) {
    if (!v.is_array()) return util::err("invalid type: " + describe_json(v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      // One item of another type fails the whole list, and the error describes that item, not the
      // list. An empty array gives an empty list.
      if (!item.is_string()) return util::err("invalid type: " + describe_json(item) + ", expected a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

template <typename T>
struct ArgDecoder<std::optional<T>> {
  static util::Result<std::optional<T>> decode(const util::Json& v) {
    // An explicit null gives the same empty result as a missing key does in decode_arg; any other
    // value must satisfy the inner type.
    if (v.is_null()) return std::optional<T>();
    auto inner = ArgDecoder<T>::decode(v);
    if (!inner.ok()) return std::move(inner).take_error();
    return std::optional<T>(std::move(inner).value());
  }
};

// Lets decode_arg tell at compile time whether a missing key is allowed.
template <typename T>
constexpr bool is_optional_arg = false;
template <typename T>
constexpr bool is_optional_arg<std::optional<T>> = true;

// Decodes argument `key` of `command` from `args` (an object; anything else counts as an empty object).
template <typename T>
util::Result<T> decode_arg(std::string_view command, std::string_view key, const util::Json& args) {
  // Points into `args`, so nothing is copied; it stays null when the key is missing or `args` is
  // not an object.
  const util::Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) value = &*it;
  }
  if (!value) {
    if constexpr (is_optional_arg<T>) {
      return T();
    } else {
      return util::err(invalid_args(key, command,
                                    "command " + std::string(command) + " missing required key " + std::string(key)));
    }
  }
  // A null for a required argument counts as present and fails here as a wrong type, not as a
  // missing key.
  auto decoded = ArgDecoder<T>::decode(*value);
  if (!decoded.ok()) return util::err(invalid_args(key, command, decoded.error()));
  return decoded;
}

// Decodes the arguments `keys` of `command` as A... (one key each), stopping at the first that fails, in key order.
template <typename... A>
util::Result<std::tuple<A...>> decode_args(std::string_view command,
                                           const std::array<std::string_view, sizeof...(A)>& keys,
                                           const util::Json& args) {
  // The index sequence pairs the I-th type with the I-th key, so the order of A... must match the
  // order of `keys`.
  return [&]<size_t... I>(std::index_sequence<I...>) -> util::Result<std::tuple<A...>> {
    // Each slot starts empty, so the argument types need no default constructor.
    std::tuple<std::optional<A>...> decoded;
    std::string error;
    // The fold over && runs left to right and stops at the first false, so `error` belongs to the
    // earliest failing key and later keys are not decoded. With no arguments the fold is true and
    // the result is an empty tuple.
    bool ok = ([&] {
      auto value = decode_arg<A>(command, keys[I], args);
      if (!value.ok()) {
        error = value.error();
        return false;
      }
      std::get<I>(decoded).emplace(std::move(value).value());
      return true;
    }() && ...);
    if (!ok) return util::err(error);
    // Every slot is filled once `ok` is true. An optional argument that was left out still fills
    // its slot, with an empty optional inside.
    return std::tuple<A...>(std::move(*std::get<I>(decoded))...);
  }(std::index_sequence_for<A...>{});
}

}  // namespace app
