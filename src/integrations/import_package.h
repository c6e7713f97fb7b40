// integrations::import_package: downloads a package prepared by one of the service's integrations into the
// vault folder, keeping its folder structure and never replacing a file, and queues each file for indexing.
#pragma once

#include "auth/supabase.h"
#include "indexer/queue/worker.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace integrations::import_package {

// What the user is asked to confirm before a package from a link is written.
struct PackagePreview {
  std::string provider;  // as the user reads it ("google drive")
  std::string label;
  size_t file_count = 0;
};
// Answers true to go on; a missing callback imports without asking.
using Confirm = std::function<bool(const PackagePreview&)>;

struct ImportResult {
  uint64_t count = 0;
  std::string note;
};

// Hands a written file to the indexer of the workspace the import began for (and to no other).
using QueueWritten = std::function<void(const std::filesystem::path&)>;

// Fetches the package with the session of `user_id` (the account whose vault `vault` is; nothing: no vault
// folder is chosen), writes its files into `vault` and hands each written file to `queue`.
util::Result<ImportResult> import_package_to_vault(auth::supabase::SessionStore& session,
                                                   const std::optional<std::string>& user_id,
                                                   const std::optional<std::string>& vault,
                                                   const QueueWritten& queue, const std::string& package_id,
                                                   const Confirm& confirm = nullptr);

// A relative path that stays inside the folder it is joined to, or nothing.
std::optional<std::filesystem::path> sanitize_rel_path(const std::string& text);
// Creates the folders of `rel` inside `vault` (refusing links on the way) and picks a free file name there.
util::Result<std::filesystem::path> unique_nested_dest(const std::filesystem::path& vault,
                                                       const std::filesystem::path& rel);

}  // namespace integrations::import_package
