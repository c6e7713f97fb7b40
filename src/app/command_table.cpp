// The IPC command table: name, where it runs, its body and the argument keys in decoding order.
#include "app/dispatcher.h"
#include "commands/add_files.h"
#include "commands/cloud.h"
#include "commands/features.h"
#include "commands/files.h"
#include "commands/imports.h"
#include "commands/integrations.h"
#include "commands/mcp_setup.h"
#include "commands/onboarding.h"
#include "commands/search.h"
#include "commands/session.h"
#include "commands/updates.h"
#include "commands/vault.h"
#include "commands/web_links.h"

namespace app {

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      // ---- on the main thread, inside the handler: answers from memory only
      {"get_app_version", Runs::main_thread, route(commands::get_app_version)},
      {"get_mcp_config", Runs::main_thread, route(commands::get_mcp_config)},
      {"start_mcp_server", Runs::main_thread, route(commands::start_mcp_server)},
      {"cancel_cloud_sync", Runs::main_thread, route(commands::cancel_cloud_sync)},
      {"get_indexer_status", Runs::main_thread, route(commands::get_indexer_status)},
      // ---- off the window's thread: the database's lock may be held by indexing or a search, and files,
      // helpers and launchers take as long as they take.
      {"get_session", Runs::task, route(commands::get_session)},
      {"get_desktop_onboarding_done", Runs::task, route(commands::get_desktop_onboarding_done)},
      {"get_vault_path", Runs::task, route(commands::get_vault_path)},
      {"list_watch_folders", Runs::task, route(commands::list_watch_folders)},
      {"list_files", Runs::task, route(commands::list_files)},
      {"get_mcp_install_status", Runs::task, route(commands::get_mcp_install_status)},
      {"rename_vault_file", Runs::task, route(commands::rename_vault_file, "fileId", "newName")},
      {"reveal_vault_file", Runs::task, route(commands::reveal_vault_file, "fileId")},
      // Re-extraction runs OCR and transcription helpers; the copy of dropped files may be large.
      {"reindex_file", Runs::blocking, route(commands::reindex_file, "fileId")},
      {"reindex_errors", Runs::blocking, route(commands::reindex_errors)},
      {"add_paths_to_vault", Runs::blocking, route(commands::add_paths_to_vault, "paths")},
      {"install_mcp_client", Runs::blocking, route(commands::install_mcp_client, "client")},
      {"list_features", Runs::blocking, route(commands::list_features)},
      // A search may wait (bounded) for another process holding the vectors' copy.
      {"search_vault", Runs::blocking, route(commands::search_vault, "query", "mode", "topK")},
      // ---- tasks on the runtime
      // Both wait for the running watcher's last flush, which may walk folders.
      {"logout", Runs::task, route(commands::logout)},
      {"remove_watch_folder", Runs::task, route(commands::remove_watch_folder, "path")},
      {"check_for_updates", Runs::task, route(commands::check_for_updates)},
      {"install_desktop_update", Runs::task, route(commands::install_desktop_update, "downloadUrl")},
      {"submit_desktop_onboarding", Runs::task,
       route(commands::submit_desktop_onboarding, "reason", "audience", "aiTools", "referralSource", "skipped")},
      {"open_external_url", Runs::task, route(commands::open_external_url, "url")},
      {"open_lirvex_web", Runs::task, route(commands::open_lirvex_web, "path")},
      {"pick_vault_folder", Runs::task, route(commands::pick_vault_folder)},
      {"add_watch_folder", Runs::task, route(commands::add_watch_folder)},
      {"add_folder_from_picker", Runs::task, route(commands::add_folder_from_picker)},
      {"add_files_from_picker", Runs::task, route(commands::add_files_from_picker)},
      {"delete_file", Runs::task, route(commands::delete_file, "fileId", "keepCloud")},
      {"install_feature", Runs::blocking, route(commands::install_feature, "id")},
      {"import_youtube_url", Runs::blocking, route(commands::import_youtube_url, "url")},
      {"import_web_url", Runs::blocking, route(commands::import_web_url, "url")},
      {"start_login", Runs::task, route(commands::start_login)},
      {"cloud_sync_now", Runs::task, route(commands::cloud_sync_now)},
      {"cloud_pull_now", Runs::task, route(commands::cloud_pull_now)},
      {"get_integration_status", Runs::task, route(commands::get_integration_status)},
      {"import_staged_package", Runs::task, route(commands::import_staged_package, "packageId")},
  };
  return table;
}

}  // namespace app
