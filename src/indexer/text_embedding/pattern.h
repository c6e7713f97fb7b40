// Split patterns of tokenizer files: literal strings, or regular expressions run with Oniguruma, the
// engine their syntax is written for.
#pragma once

#include "util/result.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace indexer::text_embedding {

class Pattern {
 public:
  static util::Result<std::shared_ptr<Pattern>> literal(std::string text);
  static util::Result<std::shared_ptr<Pattern>> regex(const std::string& expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Byte ranges [begin, end) of the non-overlapping matches, left to right.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;

 private:
  Pattern() = default;
  std::string literal_;
  void* regex_ = nullptr;  // OnigRegex
};

// How the pieces around matches are kept.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Splits text at the matches; with `invert` the matches are what lies between the delimiters.
std::vector<std::string> split_text(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches,
                                    SplitBehavior behavior, bool invert);

}  // namespace indexer::text_embedding
