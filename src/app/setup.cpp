#include "app/setup.h"

#include "account/home.h"
#include "account/workspace.h"
#include "auth/supabase.h"
#include "cloud/sync.h"
#include "commands/add_files.h"
#include "indexer/queue/worker.h"
#include "util/json.h"
#include "util/log.h"
#include "util/uuid.h"
#include "watcher/watcher.h"

#include <cstdio>
#include <system_error>

namespace app {

namespace {

constexpr const char* kNotPruned = "could not drop rows of files that are gone";

struct Active {
  std::optional<std::string> user_id;  // none for the meta database
  db::DatabasePtr db;
};

// The signed-in account's database, else the recorded active account's, else the meta database.
Active choose_active_database(const db::DatabasePtr& meta, const auth::supabase::SessionStore& session,
                              const db::OpenOptions& options) {
  std::optional<std::string> candidate = session.user_id();
  if (!candidate) {
    auto recorded = meta->get_setting("active_user_id");
    if (recorded.ok() && recorded.value() && !recorded.value()->empty()) candidate = *recorded.value();
  }
  if (!candidate) return {std::nullopt, meta};
  auto opened = account::open_user_database(*candidate, options);
  return opened.ok() ? Active{candidate, opened.value()} : Active{std::nullopt, meta};
}

std::string device_id(const db::DatabasePtr& meta) {
  auto stored = meta->get_setting("device_id");
  if (stored.ok() && stored.value()) return *stored.value();
  std::string fresh = util::uuid_v4();
  // Unsaved, the next start is a new device to the cloud service.
  util::log::write_if_failed("app", "could not save the device id", meta->set_setting("device_id", fresh));
  return fresh;
}

// Sweeps and queues the vault and watch folders, then watches them: walks that may take long on a large or
// cold folder, so they run after the window shows, and stop once another account's workspace is active.
void warm_start(const std::shared_ptr<commands::AppState>& state, const db::DatabasePtr& db, uint64_t generation,
                const std::optional<std::string>& vault) {
  const auto& indexer = state->indexer;
  auto current = [&] { return state->workspace->is_current(generation); };
  if (vault) {
    commands::remove_stale_copies(*vault);
    commands::remove_abandoned_temporaries(db->indexed_roots());
    util::log::write_if_failed("app", kNotPruned, db->prune_files_outside_indexed_roots());
    util::log::write_if_failed("app", kNotPruned, db->prune_missing_files());
    if (current()) indexer->enqueue_dir(*vault);
  } else {
    commands::remove_abandoned_temporaries(db->watch_roots());
    util::log::write_if_failed("app", kNotPruned, db->prune_files_outside_indexed_roots());
  }
  for (const auto& folder : db->watch_roots()) {
    if (current()) indexer->enqueue_dir(folder);
  }
  if (auto held = state->workspace->hold(generation)) state->start_watchers(db->indexed_roots());
}

}  // namespace

util::Status setup_state(commands::AppHandle& app, std::shared_ptr<indexer::embedder::Embedder> embedder) {
  std::error_code ec;
  std::filesystem::create_directories(account::lirvex_home(), ec);

  // Every database of this process stores and searches with the indexer's embedder.
  const db::OpenOptions options{.embedder = embedder->text_embedder()};
  auto opened = db::Database::open(account::meta_db_path(), options);
  if (!opened.ok()) return util::err("open meta db: " + util::json_quote(opened.error()));
  db::DatabasePtr meta = opened.value();

  auto session = auth::supabase::SessionStore::create(meta, app.credentials);
  Active chosen = choose_active_database(meta, *session, options);
  const db::DatabasePtr& active = chosen.db;
  // Beside the worker's model warm-up: the vectors semantic search scans, off the window's thread.
  active->load_search_copy_in_background();

  // The helpers as this build ships them: found in their real places, under their own time limits.
  auto media_tools = std::make_shared<const indexer::media::tools::Settings>();
  auto indexer = std::make_shared<indexer::worker::IndexerHandle>(active, media_tools, std::move(embedder));
  // Without its worker nothing would ever be indexed: the start fails instead of running half-alive.
  if (auto spawned = indexer::worker::IndexerHandle::spawn_worker(indexer); !spawned.ok()) return spawned;

  std::string device = device_id(meta);
  std::optional<std::string> vault;
  if (session->user_id()) vault = active->vault_root();
  const bool warm = vault || !active->watch_roots().empty();
  auto workspace = std::make_shared<account::Workspace>(chosen.user_id, active, vault);
  auto cloud = std::make_shared<cloud::sync::CloudSync>(device, session, workspace);
  app.state =
      std::make_shared<commands::AppState>(meta, workspace, session, indexer, cloud, device, media_tools, options);
  if (warm) {
    auto job = [state = app.state, active, generation = workspace->view().generation, vault] {
      warm_start(state, active, generation, vault);
    };
    if (app.runtime) app.runtime->spawn_blocking(std::move(job));
    else job();
  }
  return {};
}

}  // namespace app
