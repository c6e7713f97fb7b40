#include "support/test_models.h"

#include "indexer/embedder.h"
#include "indexer/text_embedding/model_hub.h"
#include "indexer/text_embedding/sentence_model.h"

#include <fstream>

namespace testsupport {

std::filesystem::path tiny_model_dir() { return std::filesystem::path(LIRVEX_BINARY_DIR) / "test_models" / "tiny"; }

void install_tiny_model() {
  namespace te = indexer::text_embedding;
  te::HubOptions hub;
  hub.repo = te::kMiniLmRepo;
  hub.revision = te::kMiniLmRevision;
  const auto folder = te::model_folder(indexer::embedder::default_cache_dir(), hub);
  std::filesystem::create_directories(folder);
  for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "sentence_bert_config.json"})
    std::filesystem::copy_file(tiny_model_dir() / name, folder / name, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(folder / ".complete") << hub.revision;
}

}  // namespace testsupport
