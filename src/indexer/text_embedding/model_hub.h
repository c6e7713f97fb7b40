// Fetching a model's files from a Hugging Face style model hub into a local cache folder: one file at a
// time through util::http, each into a temporary file renamed into place when complete, at a pinned revision.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace indexer::text_embedding {

// Environment variable that replaces the public hub's base address (tests run a hub on 127.0.0.1).
inline constexpr const char* kHubUrlEnv = "LIRVEX_MODEL_HUB_URL";
inline constexpr const char* kPublicHubUrl = "https://huggingface.co";

struct HubFile {
  std::string remote;  // path inside the repository
  std::string local;   // file name in the model folder
  bool required = true;
  std::string sha256;  // lower-case hex of the published file; empty: not checked
};

struct HubOptions {
  std::string base_url;  // empty: kHubUrlEnv, else kPublicHubUrl
  std::string repo;      // "owner/name"
  std::string revision;  // a commit id
  long connect_timeout_seconds = 5;
  long stall_timeout_seconds = 30;  // a transfer slower than 1 byte/s for this long fails
  bool show_progress = false;
};

// The base address in effect for `options`.
std::string hub_base_url(const HubOptions& options);

// The model's folder inside `cache_dir` (one per repository and revision).
std::filesystem::path model_folder(const std::filesystem::path& cache_dir, const HubOptions& options);

// Makes sure every file is in `folder`, downloading what is missing; a missing optional file (HTTP 404)
// is no error. A file with a digest is kept only when it matches. A folder once complete is never fetched again.
util::Status fetch_files(const HubOptions& options, const std::vector<HubFile>& files,
                         const std::filesystem::path& folder);

}  // namespace indexer::text_embedding
