// indexer::media::speech: where a speech model's files come from and where they are kept.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace indexer::media::speech {

// The model's files on its hub, each with the digest its publisher lists; a source without files is no road.
struct ModelFile {
  std::string remote;  // path inside the repository
  std::string local;   // name in the model folder: encoder_model.onnx, decoder_model_merged.onnx, tokenizer.json
  std::string sha256;
};
struct ModelSource {
  std::string repo;
  std::string revision;
  std::vector<ModelFile> files;
  std::string size_label;  // what the download weighs, in the row's words
  bool pinned() const;     // files to fetch, every one with a digest
};

// ~/.lirvex/models/speech/<repo>/<revision>.
std::filesystem::path model_folder(const ModelSource& source);
// Every file fetched and checked (the folder's completion marker).
bool model_present(const ModelSource& source);
// Fetches what is missing from the hub (LIRVEX_MODEL_HUB_URL, else the public hub); a file that differs from
// its digest is deleted and fails the call.
util::Status ensure_model(const ModelSource& source);

}  // namespace indexer::media::speech
