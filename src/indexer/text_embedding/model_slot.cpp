/*
 * Publishes one model pointer by compare-and-exchange: the first fill wins, the slot owns that
 * model until destruction, and the registered wakes then run.
 */
#include "indexer/text_embedding/model_slot.h"

namespace indexer::embedder {

ModelSlot::~ModelSlot() { delete model_.load(std::memory_order_acquire); }

Model* ModelSlot::fill(std::unique_ptr<Model> model) {
  Model* expected = nullptr;
  if (!model_.compare_exchange_strong(expected, model.get(), std::memory_order_acq_rel)) {
    return expected;  // another thread won; ours is discarded
  }
  Model* in_slot = model.release();
  std::lock_guard lock(wakes_mutex_);
  // Runs with wakes_mutex_ held, so a wake must not register or drop a subscription: that would
  // lock the mutex again on the same thread.
  for (const auto& [id, wake] : wakes_) wake();
  return in_slot;
}

ModelSlot::Subscription ModelSlot::when_filled(std::function<void()> wake) {
  std::lock_guard lock(wakes_mutex_);
  const uint64_t id = next_wake_++;
  wakes_.emplace(id, std::move(wake));
  return Subscription(nullptr, [this, id](void*) {
    std::lock_guard lock(wakes_mutex_);
    wakes_.erase(id);
  });
}

}  // namespace indexer::embedder
