// cloud::sync: the object behind cloud backup (cloud/backup.h) and pull (cloud/pull.h): the device id, the
// session, the workspace it syncs, the cancel flag, and the progress events of both.
#pragma once

#include "account/workspace.h"
#include "auth/supabase.h"
#include "cloud/backup.h"
#include "cloud/pull.h"
#include "db/database.h"
#include "platform/events.h"
#include "util/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::sync {

inline constexpr const char* kProgressEvent = "cloud-sync-progress";
inline constexpr const char* kAlreadyRunning = "Cloud sync is already running. Wait for it to finish or cancel it.";

struct SyncProgress {
  std::string phase;
  uint32_t current = 0;
  uint32_t total = 1;
  uint32_t percent = 0;
  std::string message;
};
// A total of 0 counts as 1; percent is current/total rounded half away from zero, at most 100.
SyncProgress make_progress(std::string_view phase, uint32_t current, uint32_t total, std::string message);
std::string to_json(const SyncProgress& progress);

class CloudSync {
 public:
  // Syncs the active workspace of `workspace` (the application state's).
  CloudSync(std::string device_id, auth::supabase::SessionStorePtr session, account::WorkspacePtr workspace);

  const std::string& device_id() const { return device_id_; }
  const auth::supabase::SessionStorePtr& session() const { return session_; }
  const account::WorkspacePtr& workspace() const { return workspace_; }
  // The active workspace's database.
  db::DatabasePtr db() const;
  // Asks a running backup or pull to stop at its next step.
  void cancel() { cancel_.store(true); }
  std::atomic<bool>& cancel_flag() { return cancel_; }

  // Sends one "cloud-sync-progress" event; a missing sink drops it.
  static void emit_progress(platform::EventSink* events, std::string_view phase, uint32_t current, uint32_t total,
                            std::string message);

  // One backup run of the workspace active at its start; fails with kAlreadyRunning while a backup or pull runs.
  // It ends with the ended-session text as soon as that workspace is replaced (another account signs in, or
  // this one signs out); a refreshed token of the same account is picked up.
  util::Result<SyncPushResult> sync_if_enabled(platform::EventSink* events);
  // Called with the files a pull wrote while the pull's workspace is held, so they are queued for that
  // workspace or not at all.
  using QueueWritten = std::function<void(const std::vector<std::filesystem::path>&)>;
  // One pull for the workspace `bound` into `vault`/_from_cloud; fails with kAlreadyRunning while a backup or
  // pull runs. Its files and cursor go to that workspace's folder and database even when another account
  // signs in meanwhile; only then are the files not queued.
  util::Result<PullOutcome> pull_from_cloud(platform::EventSink* events, const account::WorkspaceView& bound,
                                            const std::filesystem::path& vault, const QueueWritten& queue = {});

  static std::map<std::string, std::string> load_checksums(db::Database& db);
  static util::Status save_checksums(db::Database& db, const std::map<std::string, std::string>& checksums);
  static std::set<std::string> load_original_ids(db::Database& db);
  static util::Status save_original_ids(db::Database& db, const std::set<std::string>& ids);

 private:
  class Running;
  util::Result<SyncPushResult> push(platform::EventSink* events);
  util::Result<PullOutcome> pull(platform::EventSink* events, const account::WorkspaceView& bound,
                                 const std::filesystem::path& vault, const QueueWritten& queue);

  std::string device_id_;
  auth::supabase::SessionStorePtr session_;
  account::WorkspacePtr workspace_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
};

using CloudSyncPtr = std::shared_ptr<CloudSync>;

}  // namespace cloud::sync
