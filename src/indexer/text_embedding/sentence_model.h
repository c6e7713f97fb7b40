// The text-embedding component: a sentence-embedding model (model.onnx plus its tokenizer files) run on
// the CPU with ONNX Runtime; mean pooling over the attention mask and L2 normalisation.
#pragma once

#include "indexer/text_embedding/tokenizer.h"
#include "util/result.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Ort {
struct Env;
}

namespace indexer::text_embedding {

// all-MiniLM-L6-v2 at a fixed commit of its repository, so every install gets the same vectors.
inline constexpr const char* kMiniLmRepo = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* kMiniLmRevision = "c9745ed1d9f207416be6d2e6f8de32d1f16199bf";

struct ModelOptions {
  std::string repo = kMiniLmRepo;
  std::string revision = kMiniLmRevision;
  std::filesystem::path cache_dir;  // the model's files live in a folder below it
  bool show_download_progress = false;
  std::string hub_url;  // empty: the LIRVEX_MODEL_HUB_URL environment variable, else the public hub
  long connect_timeout_seconds = 5;
  long stall_timeout_seconds = 30;
  int threads = 0;        // intra-op threads; 0: the runtime's default
  size_t max_length = 0;  // most tokens per text, special tokens included; 0: from the model's files
};

// Opens the runtime and binds its C API (version 20) once per process; every other use of the runtime follows it.
util::Status init_onnx_runtime();
// The runtime's one environment, kept for the life of the process; only after init_onnx_runtime succeeded.
Ort::Env& onnx_env();

class SentenceModel {
 public:
  // Loads the model from the cache folder, downloading its files first when they are missing.
  static util::Result<std::unique_ptr<SentenceModel>> create(const ModelOptions& options);
  // Loads a model folder: model.onnx (or onnx/model.onnx) and tokenizer.json or vocab.txt.
  static util::Result<std::unique_ptr<SentenceModel>> load(const std::filesystem::path& folder, int threads = 0,
                                                           size_t max_length = 0);
  ~SentenceModel();
  SentenceModel(const SentenceModel&) = delete;
  SentenceModel& operator=(const SentenceModel&) = delete;

  // One unit-length vector per text, in order. Not safe for concurrent calls.
  util::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts);

  const Tokenizer& tokenizer() const;
  size_t max_length() const;

 private:
  struct Impl;
  explicit SentenceModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace indexer::text_embedding
