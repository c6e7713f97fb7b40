// util::TextPattern: a regular expression in RE2's syntax, matched in linear time whatever the text holds. RE2 is
// needed only by imports and media probes, so it lives in liblirvex_text_patterns.so, opened at the first match.
#pragma once

#include "util/result.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class TextPattern {
 public:
  // Compiled at its first use.
  explicit TextPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  // Opens the module; the error names why it could not be. Callers that must report a failure check this first,
  // since the matching operations below cannot.
  static util::Status load();

  // Whether the pattern matches anywhere in `text`; `groups` then holds one string per group. False also when the
  // module or the pattern is unusable.
  bool find(std::string_view text, std::vector<std::string>* groups = nullptr) const;

  // Replaces every match in `text` by `rewrite` (\1 names a group); nothing when the module or pattern is unusable.
  void replace_all(std::string& text, std::string_view rewrite) const;

 private:
  const void* compiled() const;

  std::string pattern_;
  mutable std::once_flag once_;
  mutable void* compiled_ = nullptr;
};

}  // namespace util
