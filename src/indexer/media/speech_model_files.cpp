/*
 * Turns a ModelSource into a folder under the home's models/speech and a digest-checked download
 * into it. The presence check and the fetch share model_folder, so both work on the same repo and
 * revision.
 */
#include "indexer/media/speech_model_files.h"

#include "account/home.h"
#include "indexer/text_embedding/model_hub.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace indexer::media::speech {

// A single file without a sha256 makes the whole source unpinned.
bool ModelSource::pinned() const {
  if (repo.empty() || revision.empty() || files.empty()) return false;
  return std::all_of(files.begin(), files.end(), [](const ModelFile& f) { return !f.sha256.empty(); });
}

fs::path model_folder(const ModelSource& source) {
  text_embedding::HubOptions hub;
  hub.repo = source.repo;
  hub.revision = source.revision;
  return text_embedding::model_folder(account::lirvex_home() / "models" / "speech", hub);
}

// An empty list is turned away first, as all_of would call it present.
bool model_present(const ModelSource& source) {
  if (source.files.empty()) return false;
  const fs::path folder = model_folder(source);
  std::error_code ec;
  return std::all_of(source.files.begin(), source.files.end(),
                     [&](const ModelFile& f) { return fs::is_regular_file(folder / f.local, ec); });
}

// Refuses before asking the hub for anything unless every file carries a digest.
util::Status ensure_model(const ModelSource& source) {
  if (!source.pinned()) return util::err("this build has no speech model with known digests", util::ErrorKind::refused);
  text_embedding::HubOptions hub;
  hub.repo = source.repo;
  hub.revision = source.revision;
  std::vector<text_embedding::HubFile> files;
  for (const auto& f : source.files) files.push_back({f.remote, f.local, true, f.sha256});
  return text_embedding::fetch_files(hub, files, model_folder(source));
}

}  // namespace indexer::media::speech
