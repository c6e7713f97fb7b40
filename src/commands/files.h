// commands: the file list, the indexer's status and re-indexing, and the handles on one file
// (reveal in the file manager, rename, delete with its optional cloud request).
#pragma once

#include "commands/app_handle.h"
#include "db/vault_file.h"
#include "indexer/queue/worker.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace commands {

util::Result<db::FileListJson> list_files(AppHandle& app);
util::Result<indexer::worker::IndexerStatus> get_indexer_status(AppHandle& app);
util::Result<uint64_t> reindex_errors(AppHandle& app);
util::Result<std::nullptr_t> reindex_file(AppHandle& app, std::string file_id);
util::Result<std::nullptr_t> reveal_vault_file(AppHandle& app, std::string file_id);
util::Result<db::VaultFile> rename_vault_file(AppHandle& app, std::string file_id, std::string new_name);
util::Result<std::nullptr_t> delete_file(AppHandle& app, std::string file_id, bool keep_cloud);

}  // namespace commands
