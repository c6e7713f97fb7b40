/*
 * Turns text into fixed-size vectors, preferring a sentence model that is loaded on demand and
 * falling back to a formula over the characters. The single-text and batch paths both trim their
 * input, ask try_init for the model and hand it to model_vectors, which holds the model's mutex
 * for the run. A blank text skips the model and becomes zeros. Loading is serialised by loading_,
 * and a finished model is published through slot_, where later calls read it without that lock.
 */
#include "indexer/text_embedding/embedder.h"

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

namespace {

namespace te = text_embedding;

// Length of the vector, floored so that dividing by it is always defined: {3, 4} gives 5, while
// zeros give 1e-8 and stay zero after the division.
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

std::filesystem::path default_cache_dir() { return account::lirvex_home() / "models" / "text-embedding"; }

std::shared_ptr<Embedder> Embedder::create(Settings settings) {
  return std::shared_ptr<Embedder>(new Embedder(std::move(settings)));
}

Embedder::Embedder(Settings settings) : settings_(std::move(settings)) {}

std::filesystem::path Embedder::cache_dir() const {
  return settings_.cache_dir.empty() ? default_cache_dir() : settings_.cache_dir;
}

Model* Embedder::try_init() {
  if (Model* m = slot_.get()) return m;
  std::lock_guard one_load(loading_);
  // Looked up again under the lock: the thread that held it may just have filled the slot.
  if (Model* m = slot_.get()) return m;
  // With the default of one minute, a failure at 10 s makes calls return at once until 70 s, when
  // the next one tries again.
  if (failed_ && std::chrono::steady_clock::now() - last_failure_ < settings_.retry_interval) return nullptr;

  const std::filesystem::path folder = cache_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  te::ModelOptions options;
  options.cache_dir = folder;
  options.hub_url = settings_.hub_url;
  options.show_download_progress = false;
  options.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto loaded = te::SentenceModel::create(options);
  if (!loaded) {
    failed_ = true;
    // Taken after the attempt, so a slow failure does not use up its own waiting time.
    last_failure_ = std::chrono::steady_clock::now();
    std::string reason = loaded.error();
    std::replace(reason.begin(), reason.end(), '\n', ' ');  // one line, whatever the runtime said
    util::log::write("embedder", "initialising the embedding component failed, using the hash fallback: " + reason);
    return nullptr;
  }
  auto model = std::make_unique<Model>();
  model->model = std::move(*loaded);
  // The runtime's first run sets up what later runs reuse: paid here, before the model is announced,
  // rather than by the first query a user waits for.
  try {
    (void)model->model->embed({"warm-up"});
  } catch (...) {
    // Set without the mutex, since no other thread can see this model yet.
    model->poisoned = true;
  }
  // adopt does not take loading_, so it may have filled the slot meanwhile; fill then returns that
  // model.
  Model* in_slot = slot_.fill(std::move(model));
  util::log::write("embedder", std::string("MiniLM ready (") + kEngineLabel + ")");
  return in_slot;
}

void Embedder::warmup() {
  // The exchange lets one caller through; the others return at once without waiting for its load.
  if (!warmed_up_.exchange(true, std::memory_order_acq_rel)) try_init();
}

Model* Embedder::adopt(std::unique_ptr<Model> model) { return slot_.fill(std::move(model)); }

ModelSlot::Subscription Embedder::when_model_loaded(std::function<void()> wake) {
  return slot_.when_filled(std::move(wake));
}

std::vector<float> hash_embedding(std::string_view text) {
  // Lower-case, then one space between white-space separated words.
  const std::u32string lower = te::to_lower(te::decode_utf8(util::trim(text)));
  std::u32string normalised;
  bool gap = false;
  for (char32_t c : lower) {
    if (util::is_white_space(c)) {
      // The space is owed until another word starts, so a run of white space yields one and the
      // end of the text none.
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
    // The angle depends on the position as well as the character, so order matters. For "ab", 'a'
    // (97, i = 0) has angle 97 and adds to slots 0 and 13; 'b' (98, i = 1) has angle 196 and adds
    // to slots 1 and 20.
    const float a = static_cast<float>(c) * (static_cast<float>(i) + 1.0f);
    e[i % kDimension] += step * std::sin(a);
    e[(13 + 7 * i) % kDimension] += step * std::cos(a);
    ++i;
  }
  divide_by_floor_norm(e);
  return e;
}

namespace {

// The model's vectors for `texts` (none blank) in one run, or nothing when the model is absent or fails.
std::optional<std::vector<std::vector<float>>> model_vectors(Model* m, const std::vector<std::string>& texts) {
  if (!m) return std::nullopt;
  std::unique_lock<std::mutex> lock(m->mutex);
  if (m->poisoned) return std::nullopt;
  try {
    auto vectors = m->model->embed(texts);
    // An error result leaves the model usable, unlike an exception. The size check keeps each
    // vector paired with its text.
    if (!vectors || vectors->size() != texts.size()) return std::nullopt;
    for (auto& v : *vectors) {
      // A longer vector is cut and a shorter one filled with zeros; a cut changes the length,
      // hence the division afterwards.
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

std::vector<float> Embedder::embed_text(std::string_view text) {
  bool hashed = false;
  return embed_one(text, hashed);
}

std::vector<std::vector<float>> Embedder::embed_texts(const std::vector<std::string>& texts) {
  return embed_batch(texts).vectors;
}

std::vector<float> Embedder::embed_one(std::string_view text, bool& hashed) {
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return std::vector<float>(kDimension, 0.0f);
  if (auto v = model_vectors(try_init(), {std::string(trimmed)})) return std::move(v->front());
  hashed = true;
  return hash_embedding(trimmed);
}

db::Embeddings Embedder::embed_batch(const std::vector<std::string>& texts) {
  db::Embeddings embedded;
  std::vector<std::vector<float>>& out = embedded.vectors;
  out.resize(texts.size());
  std::vector<std::string> batch;
  // at[k] is the index in texts of batch[k]; blank texts are in neither, so the two indexes can
  // differ. With 70 texts of which 2 are blank, the runs hold 32, 32 and 4.
  std::vector<size_t> at;
  auto run = [&] {
    if (batch.empty()) return;
    if (auto vectors = model_vectors(try_init(), batch)) {
      for (size_t i = 0; i < at.size(); ++i) out[at[i]] = std::move((*vectors)[i]);
    } else {
      for (size_t i : at) out[i] = embed_one(texts[i], embedded.hashed);  // one text's failure costs only its own vector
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
  run();
  return embedded;
}

db::TextEmbedder Embedder::text_embedder() {
  std::shared_ptr<Embedder> self = shared_from_this();
  db::TextEmbedder embedder;
  embedder.embed = [self](std::string_view text) { return self->embed_text(text); };
  embedder.embed_all = [self](const std::vector<std::string>& texts) { return self->embed_batch(texts); };
  embedder.model_loaded = [self] { return self->model() != nullptr; };
  return embedder;
}

}  // namespace indexer::embedder
