/*
 * Keeps the active account, database and vault folder as one view and hands out copies, so what a
 * reader got stays consistent while a switch replaces it. Readers and holders share one lock;
 * activation takes it alone, twice: first to refuse new holders, then to install the new view. The
 * cached folder has a lock of its own because a holder may change it while others read.
 */
#include "account/workspace.h"

#include <mutex>
#include <utility>

namespace account {

std::optional<std::string> WorkspaceView::vault_folder() const {
  if (vault_root && !vault_root->empty()) return vault_root;
  if (!db) return std::nullopt;
  // An empty stored folder counts as none, like an empty cached one.
  auto stored = db->vault_root();
  if (stored && stored->empty()) return std::nullopt;
  return stored;
}

Workspace::Workspace(std::optional<std::string> user_id, db::DatabasePtr db, std::optional<std::string> vault_root)
    : current_{1, std::move(user_id), std::move(db), std::move(vault_root)} {}

WorkspaceView Workspace::view() const {
  std::shared_lock lock(mutex_);
  std::lock_guard vault(vault_mutex_);
  return current_;
}

db::DatabasePtr Workspace::db() const {
  std::shared_lock lock(mutex_);
  return current_.db;
}

std::optional<std::string> Workspace::vault_root() const {
  std::shared_lock lock(mutex_);
  std::lock_guard vault(vault_mutex_);
  return current_.vault_root;
}

bool Workspace::is_current(uint64_t generation) const {
  std::shared_lock lock(mutex_);
  return !retiring_ && current_.generation == generation;
}

WorkspaceView Workspace::activate(std::optional<std::string> user_id, db::DatabasePtr db,
                                  std::optional<std::string> vault_root, const std::function<void()>& stop_old,
                                  const std::function<void()>& adopt_new) {
  // The old view is let go of after every lock: closing its database may wait for its background load.
  WorkspaceView old;
  std::lock_guard one_switch(switch_mutex_);
  {
    std::unique_lock lock(mutex_);  // once the steps that hold the workspace are done
    retiring_ = true;
  }
  if (stop_old) stop_old();
  std::unique_lock lock(mutex_);
  // Runs under the exclusive lock, so calling back into view(), db() or hold() from here would
  // deadlock.
  if (adopt_new) adopt_new();
  std::lock_guard vault(vault_mutex_);
  old = std::exchange(current_,
                      WorkspaceView{current_.generation + 1, std::move(user_id), std::move(db), std::move(vault_root)});
  retiring_ = false;
  return current_;
}

void Workspace::Held::set_vault_root(std::optional<std::string> root) const {
  std::lock_guard vault(owner_->vault_mutex_);
  owner_->current_.vault_root = std::move(root);
}

std::optional<Workspace::Held> Workspace::hold(uint64_t generation) {
  std::shared_lock lock(mutex_);
  if (retiring_ || current_.generation != generation) return std::nullopt;
  // The lock moves into the Held, so no activation can slip in between the generation check and
  // the holder's work.
  return Held(*this, std::move(lock));
}

util::Error workspace_changed() { return util::err(kWorkspaceChanged, util::ErrorKind::cancelled); }

}  // namespace account
