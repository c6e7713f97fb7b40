// The RE2 side of util::TextPattern, built as liblirvex_text_patterns.so (util-internal).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace util::detail {

struct TextPatternEntry {
  // A compiled pattern, or null with RE2's reason in `error`.
  void* (*compile)(const char* pattern, std::size_t size, std::string* error);
  void (*release)(void* compiled);
  bool (*find)(const void* compiled, const char* text, std::size_t size, std::vector<std::string>* groups);
  void (*replace_all)(const void* compiled, std::string* text, const char* rewrite, std::size_t size);
};

// The module's entry hands its table only to a caller of its own build (util/private_module.h).
inline constexpr const char* kTextPatternModuleFile = "liblirvex_text_patterns.so";
inline constexpr const char* kTextPatternModuleEntry = "lirvex_text_patterns_entry_for_build";

}  // namespace util::detail
