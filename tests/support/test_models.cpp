/*
 * Locates the generated models below the build folder and presents them in the two forms the code
 * under test expects: a speech model source with file digests, and a cache folder that looks like
 * a finished download. Digests are computed from the files on each call, so regenerated models
 * need no change here.
 */
#include "support/test_models.h"

#include "indexer/text_embedding/embedder.h"
#include "indexer/text_embedding/model_hub.h"
#include "indexer/text_embedding/sentence_model.h"

#include "support/sha256.h"

#include <fstream>
#include <iterator>

namespace testsupport {

std::filesystem::path tiny_model_dir() { return std::filesystem::path(LIRVEX_BINARY_DIR) / "test_models" / "tiny"; }

std::filesystem::path tiny_speech_model_dir() {
  return std::filesystem::path(LIRVEX_BINARY_DIR) / "test_models" / "speech";
}

indexer::media::speech::ModelSource tiny_speech_source(const std::string& encoder_digest) {
  const auto dir = tiny_speech_model_dir();
  indexer::media::speech::ModelSource s{"tests/tiny-speech", "r1", {}, "about 1 MB"};
  for (const char* name : {"encoder_model.onnx", "decoder_model_merged.onnx", "tokenizer.json"}) {
    std::ifstream in(dir / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.files.push_back({name, name, sha256_hex(bytes)});
  }
  // Index 0 is the encoder because the list above names it first; keep that order.
  if (!encoder_digest.empty()) s.files[0].sha256 = encoder_digest;
  return s;
}

void install_tiny_model() {
  namespace te = indexer::text_embedding;
  te::HubOptions hub;
  hub.repo = te::kMiniLmRepo;
  hub.revision = te::kMiniLmRevision;
  const auto folder = te::model_folder(indexer::embedder::default_cache_dir(), hub);
  std::filesystem::create_directories(folder);
  for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "sentence_bert_config.json"})
    std::filesystem::copy_file(tiny_model_dir() / name, folder / name, std::filesystem::copy_options::overwrite_existing);
  // Written after the copies, which throw on failure, so a folder with a missing file gets no
  // marker from this run.
  std::ofstream(folder / ".complete") << hub.revision;
}

}  // namespace testsupport
