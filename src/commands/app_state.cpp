#include "commands/app_state.h"

#include "account/home.h"
#include "commands/add_files.h"
#include "util/log.h"

#include <mutex>

namespace commands {

AppState::AppState(db::DatabasePtr meta, account::WorkspacePtr active, auth::supabase::SessionStorePtr session_store,
                   indexer::worker::IndexerPtr indexer_handle, cloud::sync::CloudSyncPtr cloud_sync,
                   std::string device, indexer::media::tools::SettingsPtr tools, db::OpenOptions options)
    : meta_db(std::move(meta)),
      workspace(std::move(active)),
      session(std::move(session_store)),
      indexer(std::move(indexer_handle)),
      cloud(std::move(cloud_sync)),
      device_id(std::move(device)),
      media_tools(std::move(tools)),
      db_options(std::move(options)) {}

db::DatabasePtr AppState::db() const { return workspace->db(); }

std::optional<std::string> AppState::vault_folder() const { return workspace->view().vault_folder(); }

std::optional<std::string> AppState::vault_root() const { return workspace->vault_root(); }


util::Status AppState::activate_user_workspace(const std::string& user_id) {
  auto opened = account::open_user_database(user_id, db_options);
  if (!opened.ok()) return std::move(opened).take_error();
  db::DatabasePtr next = opened.value();
  next->load_search_copy_in_background();

  // The previous workspace's watchers stop during the switch, also when the new account has no folders;
  // their last flush (which may walk folders) still goes to the old database, whose queue set_db then
  // empties. Work that holds the old workspace finishes its step first; work that checks it afterwards
  // finds it gone.
  auto root = next->vault_root();
  const account::WorkspaceView view =
      workspace->activate(user_id, next, root, [&] { watchers.stop(); }, [&] { indexer->set_db(next); });

  // Unrecorded, the MCP mode goes on serving the account recorded before.
  util::log::write_if_failed("vault", "could not record the active account",
                             meta_db->set_setting("active_user_id", user_id));

  if (root) remove_stale_copies(*root);
  remove_abandoned_temporaries(next->indexed_roots());

  constexpr const char* kNotPruned = "could not drop rows of files that are gone";
  util::log::write_if_failed("vault", kNotPruned, next->prune_files_outside_indexed_roots());
  util::log::write_if_failed("vault", kNotPruned, next->prune_missing_files());

  auto roots = next->indexed_roots();
  // Not when another switch came in meanwhile: that one started the watchers and walks of its own workspace.
  if (auto held = workspace->hold(view.generation); held && !roots.empty()) {
    start_watchers(roots);
    // As a start does: files added or pulled for this account while it was not active are indexed now, and
    // the unchanged ones cost a look at their stamp.
    for (const auto& folder : roots) indexer->enqueue_dir(folder);
  }
  return {};
}

void AppState::clear_workspace_view() {
  workspace->activate(std::nullopt, meta_db, std::nullopt, [&] { watchers.stop(); },
                      [&] { indexer->set_db(meta_db); });
}

void AppState::start_watchers(const std::vector<std::filesystem::path>& roots) {
  watchers.start(roots, indexer, watch_timing, watch_events);
}

}  // namespace commands
