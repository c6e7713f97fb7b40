#include "commands/cloud.h"

#include "indexer/notes/processed.h"

namespace commands {

util::Result<cloud::sync::SyncPushResult> cloud_sync_now(AppHandle& app) {
  return app.state->cloud->sync_if_enabled(app.events.get());
}

util::Result<cloud::sync::SyncPullResult> cloud_pull_now(AppHandle& app) {
  auto& state = *app.state;
  // The pull belongs to the workspace active now: its vault folder, its database, its account's tokens.
  const account::WorkspaceView bound = state.workspace->view();
  const std::optional<std::string> vault = bound.vault_folder();
  if (!vault) return util::err("Choose a vault folder first", util::ErrorKind::invalid_input);
  // What was written, by the same rules a folder walk applies; the rest of the vault is not touched.
  auto queue = [&state](const std::vector<std::filesystem::path>& written) {
    for (const auto& file : written) {
      if (!indexer::processed::should_skip_path(file)) state.indexer->enqueue_path(file);
    }
  };
  auto pulled = state.cloud->pull_from_cloud(app.events.get(), bound, *vault, queue);
  if (!pulled.ok()) return std::move(pulled).take_error();
  return cloud::sync::pull_result(pulled.value());
}

}  // namespace commands
