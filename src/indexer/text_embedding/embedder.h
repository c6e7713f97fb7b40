// indexer::embedder::Embedder: 384-value sentence embeddings for chunks and queries, from the
// all-MiniLM-L6-v2 model when it can be loaded and from a deterministic hash embedding otherwise.
// Start-up creates one and hands it to the database, the indexer worker and whoever else embeds.
#pragma once

#include "db/text_embedder.h"
#include "indexer/text_embedding/model_slot.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace indexer::embedder {

inline constexpr size_t kDimension = 384;
// Names the vectors the model produces; stored as "embedding_engine" to tell which embedder made them.
inline constexpr const char* kEngineLabel = "minilm-l6-v2-content";
// Texts given to the model in one run by embed_texts.
inline constexpr size_t kBatchTexts = 32;

// Where the model comes from and how often a failed load is tried again; the defaults are the application's.
struct Settings {
  std::filesystem::path cache_dir{};  // empty: default_cache_dir(), looked up at each load
  std::string hub_url{};            // empty: the text-embedding component's choice
  // Without network every load fails; at most one try per interval keeps indexing from paying for a
  // load attempt per chunk.
  std::chrono::milliseconds retry_interval{std::chrono::minutes(1)};
};

class Embedder : public std::enable_shared_from_this<Embedder> {
 public:
  static std::shared_ptr<Embedder> create(Settings settings = {});
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The loaded model, loading it (and downloading its files) when none is; nullptr on failure. Callers
  // that arrive during a load wait for it instead of loading again.
  Model* try_init();
  // try_init once in this embedder's life, whatever its outcome.
  void warmup();
  // A model loaded elsewhere, taken unless one is already in place; returns the one in place.
  Model* adopt(std::unique_ptr<Model> model);
  // The loaded model without loading it; nullptr while none is.
  Model* model() const { return slot_.get(); }
  // `wake` runs once the model arrives, for as long as the answer (which must not outlive this) is kept.
  [[nodiscard]] ModelSlot::Subscription when_model_loaded(std::function<void()> wake);

  // Never fails: 384 values, unit length unless the text is blank (zeros).
  std::vector<float> embed_text(std::string_view text);
  // embed_text of each text, the texts given to the model together (up to kBatchTexts per run, padding
  // masked), which costs a fraction of one run per text.
  std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts);

  // This embedder as the database is given it; it keeps the embedder alive.
  db::TextEmbedder text_embedder();
  std::filesystem::path cache_dir() const;


 private:
  explicit Embedder(Settings settings);
  // embed_text and embed_texts, noting in `hashed` whether a non-blank text got a hash vector (no model, or a
  // failed model call): the caller storing a file learns which engine made its vectors.
  std::vector<float> embed_one(std::string_view text, bool& hashed);
  db::Embeddings embed_batch(const std::vector<std::string>& texts);

  const Settings settings_;
  ModelSlot slot_;
  std::mutex loading_;  // one load at a time
  std::chrono::steady_clock::time_point last_failure_;  // guarded by loading_
  bool failed_ = false;                                  // guarded by loading_
  std::atomic<bool> warmed_up_{false};
};

// The embedding used while no model is loaded.
std::vector<float> hash_embedding(std::string_view text);

// Where the application keeps the model's files (below the home folder's "models").
std::filesystem::path default_cache_dir();

// The stored form of vectors belongs to the database.
using db::bytes_to_embedding;
using db::embedding_to_bytes;

}  // namespace indexer::embedder
