// indexer::worker: the shared indexer handle (de-duplicating path queue, status counters, the database it
// writes to) and its single background worker thread that indexes one file at a time.
#pragma once

#include "db/database.h"
#include "util/result.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace indexer::worker {

// Snapshot of the queue state for the front end.
struct IndexerStatus {
  bool idle = true;
  uint64_t queue_depth = 0;
  std::optional<std::string> active_file;
  uint64_t indexed_count = 0;
  uint64_t error_count = 0;

  bool operator==(const IndexerStatus&) const = default;
};

// {"idle":..,"queue_depth":..,"active_file":..,"indexed_count":..,"error_count":..}, compact, in this order.
std::string to_json(const IndexerStatus& status);

// The queue state, guarded by IndexerHandle's queue mutex.
struct Inner {
  std::deque<std::filesystem::path> queue;
  std::unordered_set<std::string> queued_keys;  // component keys of the queued paths
  std::optional<std::string> active_file;
  uint64_t indexed_count = 0;
  uint64_t error_count = 0;
};

class IndexerHandle;
using IndexerPtr = std::shared_ptr<IndexerHandle>;

class IndexerHandle {
 public:
  explicit IndexerHandle(db::DatabasePtr db);
  IndexerHandle(const IndexerHandle&) = delete;
  IndexerHandle& operator=(const IndexerHandle&) = delete;

  // Starts the detached worker thread; fails with "failed to spawn thread".
  static util::Status spawn_worker(const IndexerPtr& handle);

  db::DatabasePtr db() const;
  void set_db(db::DatabasePtr db);
  IndexerStatus status() const;
  void enqueue_path(const std::filesystem::path& path);
  void enqueue_dir(const std::filesystem::path& folder);
  // Rows of vanished files removed from the current database (0 when the prune failed).
  size_t prune_missing_files();

  // ---- indexing one file (worker thread, except reindex_* and note_path_gone)
  util::Status index_file(const std::filesystem::path& path);
  util::Status index_plain_file(const std::filesystem::path& path);
  util::Error fail_path(const std::filesystem::path& path, const std::string& message);
  util::Status reindex_by_id(const std::string& id);
  util::Result<size_t> reindex_all();
  util::Result<size_t> reindex_errors();
  void note_path_gone(const std::filesystem::path& path);

  // Copy of the queued paths, front first (diagnostics and tests).
  std::vector<std::filesystem::path> queued_paths() const;
  // Asks the worker thread to end after its current file (tests; the application never stops it).
  void request_stop();

 private:
  mutable std::mutex queue_mutex_;
  Inner inner_;
  mutable std::shared_mutex db_lock_;
  db::DatabasePtr db_;
  std::atomic<bool> stop_{false};
};

}  // namespace indexer::worker
