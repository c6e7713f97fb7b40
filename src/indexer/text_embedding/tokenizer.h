// The word-piece tokenizer of sentence models: reads a tokenizer.json file (normalisers, pre-tokenisers,
// WordPiece model, special-token template) or a plain vocab.txt with the BERT uncased rules.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace indexer::text_embedding {

// Model inputs for one text; the three lists have the same length.
struct Encoding {
  std::vector<int64_t> ids;
  std::vector<int64_t> type_ids;
  std::vector<int64_t> attention_mask;
};

class Tokenizer {
 public:
  static util::Result<Tokenizer> from_json(std::string_view json_text);
  static util::Result<Tokenizer> from_json_file(const std::filesystem::path& path);
  // One token per line, the line number its id; lower-cases and strips accents when `lowercase`.
  static util::Result<Tokenizer> from_vocab_file(const std::filesystem::path& path, bool lowercase = true);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Word pieces and special tokens; with max_length > 0 the result holds at most that many ids
  // (the text's pieces are cut, the special tokens kept).
  Encoding encode(std::string_view text, size_t max_length = 0) const;
  // The text's word pieces, without special tokens (for inspection).
  std::vector<std::string> word_pieces(std::string_view text) const;

  std::optional<int64_t> token_id(const std::string& token) const;
  int64_t pad_id() const;
  size_t vocab_size() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace indexer::text_embedding
