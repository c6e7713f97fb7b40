#include "commands/app_state.h"

#include "account/home.h"
#include "commands/add_files.h"
#include "util/log.h"

#include <mutex>

namespace commands {

AppState::AppState(db::DatabasePtr meta, db::DatabasePtr db, auth::supabase::SessionStorePtr session_store,
                   indexer::worker::IndexerPtr indexer_handle, cloud::sync::CloudSyncPtr cloud_sync,
                   std::optional<std::string> root, std::string device,
                   indexer::media::tools::SettingsPtr tools)
    : meta_db(std::move(meta)),
      session(std::move(session_store)),
      indexer(std::move(indexer_handle)),
      cloud(std::move(cloud_sync)),
      device_id(std::move(device)),
      media_tools(std::move(tools)),
      db_(std::move(db)),
      vault_root_(std::move(root)) {}

db::DatabasePtr AppState::db() const { return db_.get(); }

void AppState::set_db(db::DatabasePtr db) { db_.set(std::move(db)); }

std::optional<std::string> AppState::vault_folder() const {
  if (auto cached = vault_root_.get(); cached && !cached->empty()) return cached;
  return db()->vault_root();
}

std::optional<std::string> AppState::vault_root() const { return vault_root_.get(); }

void AppState::set_vault_root(std::optional<std::string> root) { vault_root_.set(std::move(root)); }

util::Status AppState::activate_user_workspace(const std::string& user_id) {
  auto opened = account::open_user_database(user_id);
  if (!opened.ok()) return std::move(opened).take_error();
  db::DatabasePtr next = opened.value();
  next->load_search_copy_in_background();

  // The previous workspace's watchers stop before the switch, also when the new account has no folders;
  // their last flush then queues into the old database's queue, which set_db empties.
  watchers.stop();
  indexer->set_db(next);
  cloud->set_db(next);
  set_db(next);

  // Unrecorded, the MCP mode goes on serving the account recorded before.
  util::log::warn_if_failed("vault", "could not record the active account",
                            meta_db->set_setting("active_user_id", user_id));

  auto root = next->vault_root();
  set_vault_root(root);
  if (root) remove_stale_copies(*root);
  remove_abandoned_temporaries(next->indexed_roots());

  constexpr const char* kNotPruned = "could not drop rows of files that are gone";
  util::log::warn_if_failed("vault", kNotPruned, next->prune_files_outside_indexed_roots());
  util::log::warn_if_failed("vault", kNotPruned, next->prune_missing_files());

  auto roots = next->indexed_roots();
  if (!roots.empty()) watchers.start(roots, indexer);
  return {};
}

void AppState::clear_workspace_view() {
  watchers.stop();
  set_vault_root(std::nullopt);
  indexer->set_db(meta_db);
  cloud->set_db(meta_db);
  set_db(meta_db);
}

}  // namespace commands
