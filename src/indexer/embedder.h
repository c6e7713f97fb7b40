// indexer::embedder: 384-value sentence embeddings for chunks and queries, from the all-MiniLM-L6-v2
// model when it can be loaded and from a deterministic hash embedding otherwise; their stored byte form.
#pragma once

#include "db/text_embedder.h"
#include "indexer/text_embedding/sentence_model.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace indexer::embedder {

inline constexpr size_t kDimension = 384;
// Names the vectors the model produces; stored as "embedding_engine" to tell which embedder made them.
inline constexpr const char* kEngineLabel = "minilm-l6-v2-content";

// The loaded model; its mutex serialises every use of it in the process.
struct Model {
  std::mutex mutex;
  bool poisoned = false;  // a call failed inside the lock; the model is not used again
  std::unique_ptr<text_embedding::SentenceModel> model;
};

// A process-wide cell filled at most once; reading it takes no lock.
class ModelSlot {
 public:
  Model* get() const { return model_.load(std::memory_order_acquire); }
  // Fills an empty slot and returns the model in the slot (the earlier one when it was already filled).
  Model* fill(std::unique_ptr<Model> model);

  // Calls `wake` on the filling thread once the slot is filled, for as long as the answer is kept: a
  // thread that waits for work learns that the model came without looking again and again.
  using Subscription = std::shared_ptr<void>;
  [[nodiscard]] Subscription when_filled(std::function<void()> wake);

 private:
  std::atomic<Model*> model_{nullptr};
  std::mutex wakes_mutex_;
  std::map<uint64_t, std::function<void()>> wakes_;
  uint64_t next_wake_ = 0;
};

class OnceFlag {
 public:
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // True for the one call that set the flag.
  bool set() { return !set_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> set_{false};
};

extern ModelSlot MODEL;
extern OnceFlag INIT_TRIED;

// The loaded model, loading it (and downloading its files) when the slot is empty; nullptr on failure.
Model* try_init();
// Runs try_init once per process, whatever its outcome.
void warmup();
// Never fails: 384 values, unit length unless the text is blank (zeros).
std::vector<float> embed_text(std::string_view text);
// embed_text of each text, the texts given to the model together (up to kBatchTexts per run, padding
// masked), which costs a fraction of one run per text.
inline constexpr size_t kBatchTexts = 32;
std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts);
// How many hash embeddings of non-blank text this thread has made (no model, or a failed model call).
// Compared before and after storing a file, it tells which engine made that file's vectors.
uint64_t hash_fallbacks_on_this_thread();
// The embedding used while no model is loaded.
std::vector<float> hash_embedding(std::string_view text);

// The stored form of vectors belongs to the database.
using db::bytes_to_embedding;
using db::embedding_to_bytes;

// This embedder as the database is given it.
db::TextEmbedder text_embedder();

// Where the model's files are kept (below the home folder's "models").
std::filesystem::path cache_dir();

// A failed load is retried at most once per interval (one minute); tests shorten it.
void set_retry_interval(std::chrono::milliseconds interval);

}  // namespace indexer::embedder
