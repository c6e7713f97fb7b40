#include "commands/cloud.h"

#include "indexer/processed.h"

namespace commands {

util::Result<cloud::sync::SyncPushResult> cloud_sync_now(AppHandle& app) {
  return app.state->cloud->sync_if_enabled(app.events.get());
}

util::Result<cloud::sync::SyncPullResult> cloud_pull_now(AppHandle& app) {
  auto& state = *app.state;
  const std::optional<std::string> vault = state.vault_folder();
  if (!vault) return util::err("Choose a vault folder first");
  auto pulled = state.cloud->pull_from_cloud(app.events.get(), *vault);
  if (!pulled.ok()) return std::move(pulled).take_error();
  // What was written, by the same rules a folder walk applies; the rest of the vault is not touched.
  for (const auto& file : pulled.value().written_files) {
    if (!indexer::processed::should_skip_path(file)) state.indexer->enqueue_path(file);
  }
  return cloud::sync::pull_result(pulled.value());
}

}  // namespace commands
