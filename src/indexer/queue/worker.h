// indexer::worker: the shared indexer handle (de-duplicating path queue, status counters, the database it
// writes to) and its single background worker thread, which it owns, that indexes one file at a time.
#pragma once

#include "db/database.h"
#include "indexer/media/tools.h"
#include "indexer/text_embedding/embedder.h"
#include "util/result.h"
#include "util/shared_value.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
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
  // `tools`: the helper settings that media extraction runs with (never null). `embedder` is the one the
  // database was handed: the worker warms it up, and checks and labels the stored vectors against its model.
  IndexerHandle(db::DatabasePtr db, media::tools::SettingsPtr tools, std::shared_ptr<embedder::Embedder> embedder);
  // Stops the worker after its current file and joins it.
  ~IndexerHandle();
  IndexerHandle(const IndexerHandle&) = delete;
  IndexerHandle& operator=(const IndexerHandle&) = delete;

  // Starts the worker thread, owned by the handle; fails with "failed to spawn thread".
  static util::Status spawn_worker(const IndexerPtr& handle);

  db::DatabasePtr db() const;
  const std::shared_ptr<embedder::Embedder>& embedder() const { return embedder_; }
  void set_db(db::DatabasePtr db);
  IndexerStatus status() const;
  void enqueue_path(const std::filesystem::path& path);
  // Queues the path only while `for_db` is still the database the indexer writes to, so that work begun for
  // one account queues nothing for the account that signed in meanwhile. True when queued (or already queued).
  bool enqueue_path(const std::filesystem::path& path, const db::DatabasePtr& for_db);
  void enqueue_dir(const std::filesystem::path& folder);
  // The one path under which a file inside the roots is indexed, whatever links lead to it (util::own_path);
  // absent outside every root, the path itself when the database has no roots.
  static std::optional<std::filesystem::path> own_path_in(db::Database& db, const std::filesystem::path& path);
  // True when the path is that one path (no link below its root), and inside the roots: nothing else is
  // queued, indexed or kept.
  bool is_own_path(const std::filesystem::path& path) const;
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
  // Removes the rows of every file under a folder that no longer exists (a folder moved out or deleted).
  void note_folder_gone(const std::filesystem::path& folder);
  // Settles the originals in watch folders that left their recorded place: their notes follow them or go
  // (a note the user edited stays). Run by the worker at start and when one is reported gone.
  void settle_gone_originals_in(const db::DatabasePtr& db);

  // Copy of the queued paths, front first (diagnostics and tests).
  std::vector<std::filesystem::path> queued_paths() const;
  // Asks the worker thread to end after its current file (tests; the application never stops it).
  void request_stop();
  // How often the worker has gone to sleep for want of work: it sleeps until woken, never polls (tests).
  uint64_t worker_sleeps() const;
  // When the worker's latest sleep ends by itself (kept files falling due); nothing when only new work, another
  // look or a stop wakes it (tests).
  std::optional<std::chrono::steady_clock::time_point> worker_wakes_at() const;

  // A file that could not be stored because the disk was full waits this long before it is tried again,
  // and again after each further such failure (tests shorten it).
  void set_full_disk_retry(std::chrono::milliseconds interval);
  // Paths kept back for a later try after a full disk (diagnostics and tests).
  std::vector<std::filesystem::path> kept_for_retry() const;
  // Files put back in the queue because the database stayed busy (diagnostics and tests).
  uint64_t busy_retries() const;

 private:
  void worker_loop(const std::stop_token& stop);
  // A follow-up of work done against `db` (a note, a moved original): queued only while `db` is current.
  void enqueue_in(const db::Database& db, const std::filesystem::path& path);
  void enqueue_in(const db::DatabasePtr& db, const std::filesystem::path& path) { enqueue_in(*db, path); }
  // With queue_mutex_ held: adds the path unless it is queued already.
  void push_locked(const std::filesystem::path& path);
  // Sleeps until a path is queued, kept paths are due, something asks for another look, or stop.
  void wait_for_work(const std::stop_token& stop);
  // Wakes the worker for another look (a database switch, a model that came), whatever the queue holds.
  void wake_worker();
  util::Status index_file_in(const db::DatabasePtr& db, const std::filesystem::path& path);
  util::Status index_plain_in(const db::DatabasePtr& db, const std::filesystem::path& path);
  static bool still_there_in(db::Database& db, const std::filesystem::path& path);
  util::Error fail_in(const db::DatabasePtr& db, const std::filesystem::path& path, util::Error failure);
  // re_extract false: the document is only queued again (re-embedding), whatever its original.
  util::Status reindex_by_id_in(const db::DatabasePtr& db, const std::string& id, bool re_extract);
  util::Status keep_note_in(const db::DatabasePtr& db, const std::filesystem::path& original,
                            const std::filesystem::path& note);
  util::Result<std::filesystem::path> write_watched_note(db::Database& db, const std::filesystem::path& original,
                                                         const std::string& rendered);
  void follow_original(db::Database& db, const db::NoteSource& record, const std::filesystem::path& moved_to);
  void drop_gone_original(db::Database& db, const db::NoteSource& record);
  util::Result<size_t> reindex_rows(const db::DatabasePtr& db, bool errors_only);
  void check_embedding_engine(const db::DatabasePtr& db);
  void note_hash_vectors(const db::DatabasePtr& db);
  void write_engine_label_when_drained();
  void keep_for_retry(const std::filesystem::path& path);
  void requeue_kept_when_due();

  const media::tools::SettingsPtr tools_;
  mutable std::mutex queue_mutex_;
  std::condition_variable_any work_came_;  // with queue_mutex_
  bool look_again_ = false;                // guarded by queue_mutex_
  uint64_t sleeps_ = 0;                    // guarded by queue_mutex_
  std::optional<std::chrono::steady_clock::time_point> wakes_at_;  // guarded by queue_mutex_
  Inner inner_;
  // Replaced with queue_mutex_ held, so that a path taken from the queue and the database it was queued for
  // are read together.
  util::SharedValue<db::DatabasePtr> db_;
  // Before model_came_, which must not outlive the embedder's model slot.
  const std::shared_ptr<embedder::Embedder> embedder_;

  // Files whose storing met a full disk, and when they are tried again; the files whose full disk or busy
  // database was already reported; how often a busy database put a file back (guarded by queue_mutex_).
  std::vector<std::filesystem::path> kept_;
  std::unordered_set<std::string> retry_reported_;
  uint64_t busy_retries_ = 0;
  std::chrono::steady_clock::time_point retry_at_;
  std::chrono::milliseconds retry_interval_{std::chrono::seconds(30)};

  // Which database's stored vectors are known to match the loaded model, and which one waits for its
  // engine label until the re-embedding queue has drained (see check_embedding_engine).
  std::mutex engine_mutex_;
  std::weak_ptr<db::Database> engine_checked_;
  std::weak_ptr<db::Database> label_due_;
  std::weak_ptr<db::Database> hash_marked_;

  // Last: the worker ends (and the model stops waking it) before anything it uses goes.
  std::shared_ptr<void> model_came_;
  std::jthread worker_;
};

// Stored as "embedding_engine" instead of the model's label while a database holds hash-fallback vectors.
inline constexpr const char* kHashEngineLabel = "hash-fallback";

}  // namespace indexer::worker
