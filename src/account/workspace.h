// account::Workspace: the one owner of the active workspace (the signed-in account, its database and its vault
// folder). Activation moves its generation on; work started for one workspace checks that generation, or holds
// the workspace while it acts, so nothing it does lands in another account's database or folders.
#pragma once

#include "db/database.h"
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace account {

// The error of work whose workspace was replaced (a sign-in, a sign-out) while it ran.
inline constexpr const char* kWorkspaceChanged =
    "The signed-in account changed while this was running, so it stopped. Nothing went to the other account.";

struct WorkspaceView {
  uint64_t generation = 0;
  std::optional<std::string> user_id;  // none for the meta database
  db::DatabasePtr db;
  // The cached vault folder (an empty text is none); the database's "vault_root" stands in when none is cached.
  std::optional<std::string> vault_root;

  // The cached vault folder, else the database's; nothing when neither names one.
  std::optional<std::string> vault_folder() const;
};

class Workspace;
using WorkspacePtr = std::shared_ptr<Workspace>;

class Workspace {
 public:
  Workspace(std::optional<std::string> user_id, db::DatabasePtr db, std::optional<std::string> vault_root);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  WorkspaceView view() const;
  db::DatabasePtr db() const;
  std::optional<std::string> vault_root() const;
  bool is_current(uint64_t generation) const;

  // Installs another workspace and moves the generation on; one switch at a time. The current workspace is
  // retired first: from then on hold() and is_current() refuse it, while view() and db() still answer it, and
  // `stop_old` runs with no lock held (what served it may take long to stop; nobody who reads waits for it).
  // `adopt_new` (point shared helpers at the new database) then runs just before the new view goes in.
  // Answers the new view.
  WorkspaceView activate(std::optional<std::string> user_id, db::DatabasePtr db, std::optional<std::string> vault_root,
                         const std::function<void()>& stop_old = {}, const std::function<void()>& adopt_new = {});
  // While a Held lives, the workspace of its generation stays active: activation waits for it. For the short
  // steps that act on a workspace (a setting, a queue, a watcher restart), never across a network wait.
  class Held {
   public:
    Held(Workspace& owner, std::shared_lock<std::shared_mutex> lock) : owner_(&owner), lock_(std::move(lock)) {}
    // Sets the cached vault folder of the held workspace.
    void set_vault_root(std::optional<std::string> root) const;

   private:
    Workspace* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  // Held when `generation` is still the active one, else nothing.
  std::optional<Held> hold(uint64_t generation);

 private:
  std::mutex switch_mutex_;          // one activation at a time; taken before mutex_
  mutable std::shared_mutex mutex_;  // the generation, account, database and retiring_; taken before vault_mutex_
  WorkspaceView current_;            // its vault_root is guarded by vault_mutex_
  bool retiring_ = false;            // current_ is being replaced: it answers views but is no longer held
  mutable std::mutex vault_mutex_;
};

// kWorkspaceChanged as an error (kind cancelled).
util::Error workspace_changed();

}  // namespace account
