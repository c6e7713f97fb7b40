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

// Raised whenever the chunks a text gets change, so that rows chunked under an older rule are chunked again.
inline constexpr const char* kRuleVersion = "chunks-2";

// Chunks of a companion note the application wrote, in document order, without the sections and lines that
// only hold figures, file facts or layout data; empty when nothing indexable remains.
std::vector<TextChunk> semantic_chunk(std::string_view text);

// Chunks of a user's own file: every line of it, tables included.
std::vector<TextChunk> chunk_whole(std::string_view text);

// The lines (trimmed, one per line) that semantic_chunk leaves out of a note as it was written: kept with the
// note's record, so that a note the user edits later loses only these and keeps whatever the user added.
std::string written_noise(std::string_view note);

// Chunks of a companion note the user edited: the text without the lines `noise` (as written_noise gives
// them, each taken out as often as it is listed), the rest whole.
std::vector<TextChunk> chunk_edited_note(std::string_view text, std::string_view noise);

// Lines that carry colour, brightness, table or confidence figures rather than content.
bool is_noise_line(std::string_view line);

// The text without its noise lines (tested trimmed, kept unchanged), joined with "\n".
std::string strip_noise_lines(std::string_view text);

}  // namespace indexer::chunker
