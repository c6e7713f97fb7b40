// db::TextEmbedder: how stored chunks get their vectors and a search its query vector. Handed to each database
// when it opens (the indexer's embedder), so storage and search do not reach up into the indexer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// The vectors of some texts, in order, and whether any is a hash vector (no model, or a failed model call).
struct Embeddings {
  std::vector<std::vector<float>> vectors;
  bool hashed = false;
};

struct TextEmbedder {
  // The vector of a text; may wait for a model that is being loaded.
  std::function<std::vector<float>(std::string_view text)> embed;
  // embed of each text, in order; the texts of one file go in together, which is far cheaper than one by one.
  std::function<Embeddings(const std::vector<std::string>& texts)> embed_all;
  // True while a model is loaded: search uses vectors only then and never waits for a load.
  std::function<bool()> model_loaded;
};

// 4 little-endian bytes per value.
std::string embedding_to_bytes(const std::vector<float>& values);
// Each whole group of 4 bytes as a little-endian float; a shorter tail is ignored.
std::vector<float> bytes_to_embedding(std::string_view bytes);

}  // namespace db
