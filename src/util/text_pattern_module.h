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

// What both sides hand each other, as this build lays it out; the module refuses a caller of another build.
inline constexpr std::size_t kTextPatternLayout = 1 + 1000 * (sizeof(std::string) + 1000 * sizeof(std::vector<std::string>));

using TextPatternEntryFn = const TextPatternEntry* (*)(std::size_t layout);

inline constexpr const char* kTextPatternModuleFile = "liblirvex_text_patterns.so";
inline constexpr const char* kTextPatternModuleEntry = "lirvex_text_patterns_entry";

}  // namespace util::detail
