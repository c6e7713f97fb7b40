/*
 * Turns text into vectors of 384 values, with the sentence model when it works and with arithmetic
 * on the characters otherwise. embed_text and embed_texts go through model_vectors, which asks
 * try_init for the model; the first successful load fills the process-wide MODEL, and later calls
 * read it without a lock. The time of a failed load is kept, which spaces out further attempts.
 * Hash vectors made by embed_text are counted per thread, so a caller can tell whether the model
 * made its vectors.
 */
#include "indexer/embedder.h"

#include "account/home.h"

#include "indexer/text_embedding/unicode_text.h"
#include "util/log.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>

namespace indexer::embedder {

ModelSlot MODEL;
OnceFlag INIT_TRIED;

namespace {

namespace te = text_embedding;

std::atomic<int64_t> g_retry_interval_ms{60'000};
// INT64_MIN stands for no failure so far. It has to be tested before the subtraction in try_init,
// which would overflow with it.
std::atomic<int64_t> g_last_failure_ms{INT64_MIN};

// The steady clock keeps a change of the system time from stretching or cutting short the wait
// between loads.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The lower bound avoids a division by zero: an all-zero vector stays zero, while (3, 4) has the
// norm 5 and becomes (0.6, 0.8).
float floor_norm(const std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::max(std::sqrt(sum), 1e-8f);
}

void divide_by_floor_norm(std::vector<float>& v) {
  const float norm = floor_norm(v);
  for (float& x : v) x /= norm;
}

}  // namespace

// The exchange decides between threads that fill at the same time. The loser gets the winner's
// model, and its own is destroyed with the unique_ptr. The winner's ownership is released to the
// slot, which does not free it, so pointers from get() stay valid.
Model* ModelSlot::fill(std::unique_ptr<Model> model) {
  Model* expected = nullptr;
  if (!model_.compare_exchange_strong(expected, model.get(), std::memory_order_acq_rel)) {
    return expected;  // another thread won; ours is discarded
  }
  // The wakes run with the mutex held. A wake must not call when_filled or drop a Subscription of
  // this slot, as both lock the same non-recursive mutex.
  std::lock_guard lock(wakes_mutex_);
  for (const auto& [id, wake] : wakes_) wake();
  return model.release();
}

// A wake added after the slot was filled is not called. A waiting thread should therefore
// subscribe first and then look at get().
ModelSlot::Subscription ModelSlot::when_filled(std::function<void()> wake) {
  std::lock_guard lock(wakes_mutex_);
  const uint64_t id = next_wake_++;
  wakes_.emplace(id, std::move(wake));
  // A shared_ptr runs its deleter even for a null pointer, so the wake is removed when the last
  // copy goes. The deleter holds `this`, so the slot must outlive its subscriptions.
  return Subscription(nullptr, [this, id](void*) {
    std::lock_guard lock(wakes_mutex_);
    wakes_.erase(id);
  });
}

std::filesystem::path cache_dir() { return account::lirvex_home() / "models" / "text-embedding"; }

void set_retry_interval(std::chrono::milliseconds interval) { g_retry_interval_ms = interval.count(); }

Model* try_init() {
  if (Model* m = MODEL.get()) return m;
  // One load at a time: callers that arrive meanwhile take its model instead of loading (or downloading) again.
  static std::mutex loading;
  std::lock_guard<std::mutex> one_load(loading);
  if (Model* m = MODEL.get()) return m;
  // Without network every load fails; trying again at most once a minute keeps indexing from paying
  // for a load attempt per chunk.
  const int64_t last = g_last_failure_ms.load();
  // Checked under the lock, so callers that waited behind a failed load give up too instead of
  // each trying. With a failure at 10,000 ms and the default interval, a call at 50,000 returns
  // nullptr and one at 70,000 loads again.
  if (last != INT64_MIN && now_ms() - last < g_retry_interval_ms.load()) return nullptr;

  std::error_code ec;
  std::filesystem::create_directories(cache_dir(), ec);
  te::ModelOptions options;
  options.cache_dir = cache_dir();
  options.show_download_progress = false;
  // hardware_concurrency may return 0 when the number is unknown, hence at least one thread.
  options.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto loaded = te::SentenceModel::create(options);
  if (!loaded) {
    g_last_failure_ms = now_ms();
    std::string reason = loaded.error();
    std::replace(reason.begin(), reason.end(), '\n', ' ');  // one line, whatever the runtime said
    util::log::warn("embedder", "initialising the embedding component failed, using the hash fallback: " + reason);
    return nullptr;
  }
  auto model = std::make_unique<Model>();
  model->model = std::move(*loaded);
  Model* in_slot = MODEL.fill(std::move(model));
  util::log::info("embedder", std::string("MiniLM ready (") + kEngineLabel + ")");
  return in_slot;
}

// The flag limits only warmup; embedding calls still reach try_init and may retry a failed load.
void warmup() {
  if (INIT_TRIED.set()) try_init();
}

std::vector<float> hash_embedding(std::string_view text) {
  // Lower-case, then one space between white-space separated words.
  const std::u32string lower = te::to_lower(te::decode_utf8(util::trim(text)));
  std::u32string normalised;
  bool gap = false;
  for (char32_t c : lower) {
    if (util::is_white_space(c)) {
      // A gap counts only after a first word and is written only before the next one, so "  A \t b
      // " becomes "a b".
      gap = !normalised.empty();
      continue;
    }
    if (gap) normalised.push_back(U' ');
    gap = false;
    normalised.push_back(c);
  }

  std::vector<float> e(kDimension, 0.0f);
  const float step = 0.01f;
  uint64_t i = 0;
  for (char32_t c : normalised) {
    const float a = static_cast<float>(c) * (static_cast<float>(i) + 1.0f);
    // Each character adds to two places: number 53 to 53 by sine and to (13 + 371) % 384 = 0 by
    // cosine. As 7 and 384 share no factor, 384 characters in a row reach each cosine place once.
    // The position is part of the angle, so the order of the letters matters.
    e[i % kDimension] += step * std::sin(a);
    e[(13 + 7 * i) % kDimension] += step * std::cos(a);
    ++i;
  }
  divide_by_floor_norm(e);
  return e;
}

namespace {

thread_local uint64_t t_hash_fallbacks = 0;

// The model's vectors for `texts` (none blank) in one run, or nothing when the model is absent or fails.
std::optional<std::vector<std::vector<float>>> model_vectors(const std::vector<std::string>& texts) {
  Model* m = try_init();
  if (!m) return std::nullopt;
  std::unique_lock<std::mutex> lock(m->mutex);
  // Read under the model's mutex, as it is written there. A poisoned model stays in the slot, so
  // no new load replaces it and later texts get hash embeddings.
  if (m->poisoned) return std::nullopt;
  try {
    auto vectors = m->model->embed(texts);
    // Callers match vectors to texts by index, so a wrong count discards the whole run.
    if (!vectors || vectors->size() != texts.size()) return std::nullopt;
    for (auto& v : *vectors) {
      v.resize(kDimension, 0.0f);
      divide_by_floor_norm(v);
    }
    return std::move(*vectors);
  } catch (...) {
    m->poisoned = true;  // a failure part-way may leave the model in an unknown state
  }
  return std::nullopt;
}

}  // namespace

uint64_t hash_fallbacks_on_this_thread() { return t_hash_fallbacks; }

std::vector<float> embed_text(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  // Blank text gets zeros without loading the model or counting as a fallback.
  if (trimmed.empty()) return std::vector<float>(kDimension, 0.0f);
  if (auto v = model_vectors({std::string(trimmed)})) return std::move(v->front());
  ++t_hash_fallbacks;
  return hash_embedding(trimmed);
}

std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out(texts.size());
  std::vector<std::string> batch;
  // Holds the place in `texts` of each batch entry. For {"a", " ", "b"} the batch is {"a", "b"}
  // and `at` is {0, 2}; place 1 gets zeros directly.
  std::vector<size_t> at;
  auto run = [&] {
    if (batch.empty()) return;
    if (auto vectors = model_vectors(batch)) {
      for (size_t i = 0; i < at.size(); ++i) out[at[i]] = std::move((*vectors)[i]);
    } else {
      for (size_t i : at) out[i] = embed_text(texts[i]);  // one text's failure costs only its own vector
    }
    batch.clear();
    at.clear();
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string_view trimmed = util::trim(texts[i]);
    if (trimmed.empty()) {
      out[i] = std::vector<float>(kDimension, 0.0f);
      continue;
    }
    batch.emplace_back(trimmed);
    at.push_back(i);
    if (batch.size() == kBatchTexts) run();
  }
  // Runs what is left over: 70 non-blank texts go as 32, 32 and 6. It does nothing when the batch
  // is empty.
  run();
  return out;
}

db::TextEmbedder text_embedder() {
  db::TextEmbedder embedder;
  embedder.embed = [](std::string_view text) { return embed_text(text); };
  embedder.embed_all = [](const std::vector<std::string>& texts) { return embed_texts(texts); };
  // Only looks at the slot, so asking does not start a load.
  embedder.model_loaded = [] { return MODEL.get() != nullptr; };
  return embedder;
}

}  // namespace indexer::embedder
