// commands::AppState: the one shared state of the window application, reached by every IPC command:
// the meta and active databases, session store, indexer, cloud-sync object, cached vault folder, device id,
// and the folder watcher of the active workspace.
#pragma once

#include "account/workspace.h"
#include "auth/supabase.h"
#include "cloud/sync.h"
#include "db/database.h"
#include "indexer/media/tools.h"
#include "indexer/queue/worker.h"
#include "util/result.h"
#include "watcher/watcher.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace commands {

class AppState {
 public:
  // `workspace` is the one the cloud-sync object was made with.
  AppState(db::DatabasePtr meta_db, account::WorkspacePtr workspace, auth::supabase::SessionStorePtr session,
           indexer::worker::IndexerPtr indexer, cloud::sync::CloudSyncPtr cloud, std::string device_id,
           indexer::media::tools::SettingsPtr media_tools, db::OpenOptions db_options);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const db::DatabasePtr meta_db;
  // The active account, its database and vault folder; work for one workspace checks or holds its generation.
  const account::WorkspacePtr workspace;
  // The active workspace database.
  db::DatabasePtr db() const;
  const auth::supabase::SessionStorePtr session;
  const indexer::worker::IndexerPtr indexer;
  const cloud::sync::CloudSyncPtr cloud;
  // The vault folder of the active workspace: the cached one, else the active database's. Nothing when none
  // is chosen; an empty text is none.
  std::optional<std::string> vault_folder() const;
  // The cache alone, as sign-in, set-up and the folder choice fill it.
  std::optional<std::string> vault_root() const;
  const std::string device_id;
  // How helper programs are found and run (features, imports); the indexer was handed the same.
  const indexer::media::tools::SettingsPtr media_tools;
  // How watcher threads settle changes and where their events come from (tests change them before a start).
  watcher::WatchTiming watch_timing;
  watcher::EventSource watch_events;
  // How the databases of accounts that sign in are opened (the indexer's embedder among them).
  const db::OpenOptions db_options;
  // Declared last: its thread, which queues into the indexer, ends first.
  watcher::Watchers watchers;
  // Replaces the running watcher thread by one over `roots`, with the settings above.
  void start_watchers(const std::vector<std::filesystem::path>& roots);

  // Makes the account's workspace the active one (its database for the indexer and cloud sync) and restarts the
  // watchers over its indexed folders; work bound to the old workspace ends. Fails only when the account
  // database cannot be opened (nothing changes then). It waits for the old watchers' last flush, so it runs off
  // the window's thread; commands that only read the workspace answer meanwhile (from the old one).
  util::Status activate_user_workspace(const std::string& user_id);
  // Stops the watchers, forgets the vault folder and points everything back at the meta database.
  void clear_workspace_view();
};

}  // namespace commands
