// indexer::chunker: splits one document's text into heading-aware chunks for embedding and search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace indexer::chunker {

struct TextChunk {
  std::string content;                    // trimmed chunk text
  std::vector<std::string> heading_path;  // empty or exactly one heading
  uint64_t token_count = 0;               // (untrimmed length in bytes + 3) / 4
  uint64_t index = 0;                     // position in the result, from 0
};

inline constexpr size_t kMaxChunkBytes = 3200;
inline constexpr size_t kMinHeadedFinalChunkBytes = 397;

// Chunks in document order; empty when nothing indexable remains.
std::vector<TextChunk> semantic_chunk(std::string_view text);

// Lines that carry colour, brightness, table or confidence figures rather than content.
bool is_noise_line(std::string_view line);

// The text without its noise lines (tested trimmed, kept unchanged), joined with "\n".
std::string strip_noise_lines(std::string_view text);

}  // namespace indexer::chunker
