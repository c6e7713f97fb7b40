// commands: adding files to the vault (dropped paths, the files picker, the folder picker). Every indexable
// file is copied into the top of the vault folder under a free name and the copy is queued for indexing.
#pragma once

#include "commands/app_handle.h"
#include "indexer/queue/worker.h"
#include "util/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace commands {

util::Result<uint64_t> add_paths_to_vault(AppHandle& app, std::vector<std::string> paths);
util::Result<uint64_t> add_files_from_picker(AppHandle& app);
util::Result<uint64_t> add_folder_from_picker(AppHandle& app);

// Copies and queues the file at `path`, or every indexable file at any depth of the folder at `path`;
// returns how many. A folder walk stays inside the dropped folder (links out of it are not followed),
// visits each folder once and never sees the copies it makes.
// `for_db`: queued only while it is still the indexer's database (nullptr: whatever the indexer serves).
util::Result<uint64_t> ingest_one(const std::filesystem::path& vault, const std::filesystem::path& path,
                                  indexer::worker::IndexerHandle& indexer, const db::DatabasePtr& for_db = nullptr);

// A copy is written under a hidden ".lirvex-copy-XXXXXX" name at the top of the vault folder and renamed
// when complete; a crash leaves it behind. Opening the vault removes those that no copy has written to for
// kStaleCopyAge (a running copy, also one of another instance, writes without pause). Only regular files
// of exactly that name, only at the top of the vault folder. Returns how many were removed.
inline constexpr std::chrono::seconds kStaleCopyAge = std::chrono::hours(1);
size_t remove_stale_copies(const std::filesystem::path& vault);

// A note is rewritten through a hidden temporary beside it; a writer killed before its rename leaves that
// behind for good (its name holds the dead process's id). Removes those anywhere below the roots, passing
// over the folders indexing skips. Returns how many were removed.
size_t remove_abandoned_temporaries(const std::vector<std::filesystem::path>& roots);

}  // namespace commands
