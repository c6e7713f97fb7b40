#include "commands/pending.h"

namespace commands::pending {

std::string not_available(const std::string& command) { return command + " is not available yet"; }

#define LIRVEX_PENDING(name, ...) \
  Pending name(AppHandle& __VA_OPT__(, ) __VA_ARGS__) { return util::err(not_available(#name)); }

LIRVEX_PENDING(get_desktop_onboarding_done)
LIRVEX_PENDING(get_vault_path)
LIRVEX_PENDING(list_watch_folders)
LIRVEX_PENDING(remove_watch_folder, std::string)
LIRVEX_PENDING(list_files)
LIRVEX_PENDING(reindex_file, std::string)
LIRVEX_PENDING(list_features)
LIRVEX_PENDING(get_mcp_install_status)
LIRVEX_PENDING(install_mcp_client, std::string)
LIRVEX_PENDING(start_mcp_server)
LIRVEX_PENDING(get_mcp_config)
LIRVEX_PENDING(add_paths_to_vault, std::vector<std::string>)
LIRVEX_PENDING(get_indexer_status)
LIRVEX_PENDING(search_vault, std::string, std::string, uint64_t)
LIRVEX_PENDING(reindex_errors)
LIRVEX_PENDING(reveal_vault_file, std::string)
LIRVEX_PENDING(rename_vault_file, std::string, std::string)
LIRVEX_PENDING(check_for_updates)
LIRVEX_PENDING(install_desktop_update, std::string)
LIRVEX_PENDING(submit_desktop_onboarding, std::optional<std::string>, std::optional<std::string>,
               std::vector<std::string>, std::optional<std::string>, bool)
LIRVEX_PENDING(open_external_url, std::string)
LIRVEX_PENDING(open_lirvex_web, std::string)
LIRVEX_PENDING(pick_vault_folder)
LIRVEX_PENDING(add_watch_folder)
LIRVEX_PENDING(add_folder_from_picker)
LIRVEX_PENDING(add_files_from_picker)
LIRVEX_PENDING(delete_file, std::string, bool)
LIRVEX_PENDING(install_feature, std::string)
LIRVEX_PENDING(import_youtube_url, std::string)
LIRVEX_PENDING(import_web_url, std::string)
LIRVEX_PENDING(start_login)
LIRVEX_PENDING(cloud_sync_now)
LIRVEX_PENDING(cloud_pull_now)
LIRVEX_PENDING(get_integration_status)
LIRVEX_PENDING(import_staged_package, std::string)

#undef LIRVEX_PENDING

}  // namespace commands::pending
