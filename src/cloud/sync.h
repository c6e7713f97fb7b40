// cloud::sync: the object behind cloud backup and pull (device id, session, the database it syncs, cancel
// flag), the backup run in rounds, the pull into "_from_cloud", and the progress events of both.
#pragma once

#include "auth/supabase.h"
#include "db/database.h"
#include "platform/events.h"
#include "util/result.h"
#include "util/shared_value.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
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

// Limits of one backup run.
inline constexpr uint32_t kMaxRounds = 8;
inline constexpr size_t kTextsPerRound = 12;
inline constexpr size_t kOriginalsPerRound = 8;
inline constexpr size_t kMaxTextChars = 180000;
inline constexpr const char* kCutMarker = "\n\n_[truncated for cloud sync size limit]_";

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

struct SyncPushResult {
  uint32_t ingested = 0;
  uint32_t skipped = 0;
  uint32_t originals_uploaded = 0;
  uint32_t rounds = 0;
  bool cancelled = false;
  std::string message;
};
std::string to_json(const SyncPushResult& result);
SyncPushResult cancelled_push_result(uint32_t ingested, uint32_t skipped, uint32_t originals_uploaded,
                                     uint32_t rounds);

// What one pull did: the files it wrote and, per file it could not write, "{name}: {reason}", split into
// failures that may pass (they hold the cursor, so the file comes again) and those that never will.
struct PullOutcome {
  uint32_t written = 0;
  bool cancelled = false;
  std::vector<std::filesystem::path> written_files;
  std::vector<std::string> failures;
  std::vector<std::string> dropped;
};

struct SyncPullResult {
  uint32_t written = 0;
  bool cancelled = false;
  std::string message;
};
std::string to_json(const SyncPullResult& result);
SyncPullResult pull_result(const PullOutcome& outcome);

// The file that stands for a vault file as its original: a companion note's archived source file, else the
// file itself; none when the file cannot be examined.
std::optional<std::filesystem::path> resolve_original_path(const std::filesystem::path& path);

// A name part of a pulled file with "/", "\", ":" and NUL replaced by "_".
std::string pulled_name_part(std::string_view part);

// File names have at most this many bytes.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxExtensionBytes = 16;
// "{id}_{part}{suffix}", each through pulled_name_part, cut to kMaxNameBytes on a character boundary: the part
// gives way first, then the id; the suffix is kept whenever the id leaves room for it.
std::string pulled_file_name(std::string_view id, std::string_view part, std::string_view suffix);
// The name of a pulled original: pulled_file_name with the name's extension (up to kMaxExtensionBytes) as suffix.
std::string pulled_original_name(std::string_view id, std::string_view name);

// The searchable text sent for a file: its chunks joined by blank lines, cut after kMaxTextChars.
std::string cloud_text(const std::vector<std::string>& chunks);
// Lowercase hexadecimal SHA-256.
util::Result<std::string> sha256_hex(std::string_view bytes);

class CloudSync {
 public:
  CloudSync(std::string device_id, auth::supabase::SessionStorePtr session, db::DatabasePtr db);

  const std::string& device_id() const { return device_id_; }
  const auth::supabase::SessionStorePtr& session() const { return session_; }
  db::DatabasePtr db() const;
  void set_db(db::DatabasePtr db);
  // Asks a running backup or pull to stop at its next step.
  void cancel() { cancel_.store(true); }
  std::atomic<bool>& cancel_flag() { return cancel_; }

  // Sends one "cloud-sync-progress" event; a missing sink drops it.
  static void emit_progress(platform::EventSink* events, std::string_view phase, uint32_t current, uint32_t total,
                            std::string message);

  // One backup run; fails with kAlreadyRunning while a backup or pull runs.
  util::Result<SyncPushResult> sync_if_enabled(platform::EventSink* events);
  // One pull into `vault`/_from_cloud; fails with kAlreadyRunning while a backup or pull runs.
  util::Result<PullOutcome> pull_from_cloud(platform::EventSink* events, const std::filesystem::path& vault);

  static std::map<std::string, std::string> load_checksums(db::Database& db);
  static util::Status save_checksums(db::Database& db, const std::map<std::string, std::string>& checksums);
  static std::set<std::string> load_original_ids(db::Database& db);
  static util::Status save_original_ids(db::Database& db, const std::set<std::string>& ids);

 private:
  class Running;
  util::Result<SyncPushResult> push(platform::EventSink* events);
  util::Result<PullOutcome> pull(platform::EventSink* events, const std::filesystem::path& vault);

  std::string device_id_;
  auth::supabase::SessionStorePtr session_;
  util::SharedValue<db::DatabasePtr> db_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
};

using CloudSyncPtr = std::shared_ptr<CloudSync>;

}  // namespace cloud::sync
