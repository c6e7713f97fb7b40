// indexer::embedder::ModelSlot: the embedder's loaded sentence model, filled at most once and then read
// without a lock, with wake-ups for threads that wait for the model to arrive.
#pragma once

#include "indexer/text_embedding/sentence_model.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace indexer::embedder {

// The loaded model; its mutex serialises every use of it.
struct Model {
  std::mutex mutex;
  bool poisoned = false;  // a call failed inside the lock; the model is not used again
  std::unique_ptr<text_embedding::SentenceModel> model;
};

class ModelSlot {
 public:
  ModelSlot() = default;
  ~ModelSlot();
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  Model* get() const { return model_.load(std::memory_order_acquire); }
  // Fills an empty slot and returns the model in the slot (the earlier one when it was already filled).
  Model* fill(std::unique_ptr<Model> model);

  // Calls `wake` on the filling thread once the slot is filled, for as long as the answer is kept (and no
  // longer than the slot): a thread that waits for work learns that the model came without looking again
  // and again.
  using Subscription = std::shared_ptr<void>;
  [[nodiscard]] Subscription when_filled(std::function<void()> wake);

 private:
  std::atomic<Model*> model_{nullptr};
  std::mutex wakes_mutex_;
  std::map<uint64_t, std::function<void()>> wakes_;
  uint64_t next_wake_ = 0;
};

}  // namespace indexer::embedder
