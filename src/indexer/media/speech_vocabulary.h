// indexer::media::speech: the byte-level BPE vocabulary of a Whisper-family model's tokenizer.json.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace indexer::media::speech {

// Token ids the decoding needs, read from the tokenizer's special tokens.
struct SpecialTokens {
  int64_t end_of_text = -1;
  int64_t start_of_transcript = -1;
  int64_t no_timestamps = -1;
  int64_t timestamp_begin = -1;  // <|0.00|>; later timestamps follow one id per 0.02 s
  std::optional<int64_t> blank;  // the lone space, never the first word
};

struct Vocabulary {
  std::vector<std::string> bytes_of;  // id -> the token's bytes; empty for special tokens
  SpecialTokens special;
};

util::Result<Vocabulary> load_vocabulary(const std::filesystem::path& file);

}  // namespace indexer::media::speech
