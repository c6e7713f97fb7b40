#include "indexer/queue/worker.h"

#include "indexer/notes/processed.h"
#include "indexer/text_embedding/embedder.h"
#include "util/folder_walk.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace indexer::worker {

namespace {

// Two paths are equal when their component sequences are: repeated and trailing separators and "."
// components other than a leading one do not count; case does, and nothing is resolved.
std::string path_key(const fs::path& path) {
  std::string key;
  for (const std::string& part : util::path_components(path.native())) {
    key += part;
    key.push_back('\0');
  }
  return key;
}

std::optional<std::string> file_name_text(const fs::path& path) {
  const fs::path name = util::last_component(path);
  if (name.empty()) return std::nullopt;
  return util::path_to_text(name);
}

void report_bad_path(const fs::path& path) {
  util::log::write("indexer", "left out path that is not valid UTF-8: " + util::path_to_text(path));
}

bool same_db(const std::weak_ptr<db::Database>& weak, const db::DatabasePtr& db) {
  auto locked = weak.lock();
  return locked && locked == db;
}

}  // namespace

std::string to_json(const IndexerStatus& s) {
  util::OrderedJson j;
  j["idle"] = s.idle;
  j["queue_depth"] = s.queue_depth;
  j["active_file"] = s.active_file ? util::OrderedJson(*s.active_file) : util::OrderedJson(nullptr);
  j["indexed_count"] = s.indexed_count;
  j["error_count"] = s.error_count;
  return util::json_dump(j);
}

IndexerHandle::IndexerHandle(db::DatabasePtr db, media::tools::SettingsPtr tools,
                             std::shared_ptr<embedder::Embedder> embedder)
    : tools_(std::move(tools)), db_(std::move(db)), embedder_(std::move(embedder)) {}

IndexerHandle::~IndexerHandle() {
  model_came_.reset();
  request_stop();
  if (worker_.joinable()) worker_.join();
}

db::DatabasePtr IndexerHandle::db() const { return db_.get(); }

void IndexerHandle::set_db(db::DatabasePtr db) {
  std::lock_guard lock(queue_mutex_);
  db_.set(std::move(db));
  inner_.queue.clear();
  inner_.queued_keys.clear();
  kept_.clear();
  retry_reported_.clear();
  inner_.active_file.reset();
  inner_.indexed_count = 0;
  inner_.error_count = 0;
  // The new database's vectors may need checking against the model.
  look_again_ = true;
  work_came_.notify_one();
}

IndexerStatus IndexerHandle::status() const {
  std::lock_guard lock(queue_mutex_);
  IndexerStatus s;
  s.active_file = inner_.active_file;
  s.queue_depth = inner_.queue.size();
  s.idle = !inner_.active_file && inner_.queue.empty();
  s.indexed_count = inner_.indexed_count;
  s.error_count = inner_.error_count;
  return s;
}

std::vector<fs::path> IndexerHandle::queued_paths() const {
  std::lock_guard lock(queue_mutex_);
  return {inner_.queue.begin(), inner_.queue.end()};
}

void IndexerHandle::enqueue_path(const fs::path& path) {
  // A row keeps the path as text; a path that does not survive that cannot be found again on disk.
  if (!util::is_valid_utf8(path.native())) {
    report_bad_path(path);
    return;
  }
  std::lock_guard lock(queue_mutex_);
  push_locked(path);
}

bool IndexerHandle::enqueue_path(const fs::path& path, const db::DatabasePtr& for_db) {
  if (!util::is_valid_utf8(path.native())) {
    report_bad_path(path);
    return false;
  }
  std::lock_guard lock(queue_mutex_);
  if (db_.get() != for_db) return false;
  push_locked(path);
  return true;
}

void IndexerHandle::enqueue_in(const db::Database& db, const fs::path& path) {
  if (!util::is_valid_utf8(path.native())) {
    report_bad_path(path);
    return;
  }
  std::lock_guard lock(queue_mutex_);
  if (db_.get().get() != &db) return;
  push_locked(path);
}

void IndexerHandle::push_locked(const fs::path& path) {
  if (inner_.queued_keys.insert(path_key(path)).second) {
    inner_.queue.push_back(path);
    work_came_.notify_one();
  }
}

void IndexerHandle::enqueue_dir(const fs::path& folder) {
  if (processed::should_skip_path(folder)) return;
  if (!util::is_valid_utf8(folder.native())) {
    report_bad_path(folder);
    return;
  }
  // Links are never walked: a file is queued under its own path only, whatever links lead to it, so that
  // one file never gets a second row that no change on disk would reach (folders behind a link are not
  // watched). A folder outside every root (a link made later) is not walked at all.
  if (!db()->indexed_roots().empty() && !is_own_path(folder)) return;
  util::walk_own_paths(
      folder,
      [](const fs::path& p) {
        if (!util::is_valid_utf8(p.filename().native())) {
          report_bad_path(p);
          return true;
        }
        return processed::should_skip_path(p);
      },
      [this](const fs::path& p) { enqueue_path(p); });
}

std::optional<fs::path> IndexerHandle::own_path_in(db::Database& db, const fs::path& path) {
  const auto roots = db.root_set();
  if (roots->empty()) return path;
  return roots->own_path(path);
}

bool IndexerHandle::is_own_path(const fs::path& path) const {
  auto own = own_path_in(*db(), path);
  return own && util::path_components(own->native()) == util::path_components(path.native());
}

size_t IndexerHandle::prune_missing_files() {
  auto db = this->db();
  auto r = db->prune_missing_files();
  if (!r) {
    util::log::write("indexer", "prune missing failed: " + r.error());
    return 0;
  }
  if (*r > 0) util::log::write("indexer", "pruned " + std::to_string(*r) + " missing file row(s)");
  return *r;
}

// The worker's sleep takes the stop token: a request reaches it even between its look at the queue and its sleep.
void IndexerHandle::request_stop() { worker_.request_stop(); }

uint64_t IndexerHandle::worker_sleeps() const {
  std::lock_guard lock(queue_mutex_);
  return sleeps_;
}

void IndexerHandle::wake_worker() {
  std::lock_guard lock(queue_mutex_);
  look_again_ = true;
  work_came_.notify_one();
}

void IndexerHandle::wait_for_work(const std::stop_token& stop) {
  std::unique_lock lock(queue_mutex_);
  ++sleeps_;
  wakes_at_ = kept_.empty() ? std::nullopt : std::optional(retry_at_);
  auto work = [this] { return !inner_.queue.empty() || look_again_; };
  if (wakes_at_) {
    work_came_.wait_until(lock, stop, *wakes_at_, work);
  } else {
    work_came_.wait(lock, stop, work);
  }
  look_again_ = false;
}

std::optional<std::chrono::steady_clock::time_point> IndexerHandle::worker_wakes_at() const {
  std::lock_guard lock(queue_mutex_);
  return wakes_at_;
}

void IndexerHandle::set_full_disk_retry(std::chrono::milliseconds interval) {
  std::lock_guard lock(queue_mutex_);
  retry_interval_ = interval;
}

uint64_t IndexerHandle::busy_retries() const {
  std::lock_guard lock(queue_mutex_);
  return busy_retries_;
}

std::vector<fs::path> IndexerHandle::kept_for_retry() const {
  std::lock_guard lock(queue_mutex_);
  return kept_;
}

// Called with queue_mutex_ held.
void IndexerHandle::keep_for_retry(const fs::path& path) {
  if (kept_.empty()) retry_at_ = std::chrono::steady_clock::now() + retry_interval_;
  const std::string key = path_key(path);
  for (const auto& kept : kept_) {
    if (path_key(kept) == key) return;
  }
  kept_.push_back(path);
}

// Called with queue_mutex_ held, when the queue is empty.
void IndexerHandle::requeue_kept_when_due() {
  if (kept_.empty() || std::chrono::steady_clock::now() < retry_at_) return;
  for (auto& path : kept_) {
    if (inner_.queued_keys.insert(path_key(path)).second) inner_.queue.push_back(std::move(path));
  }
  kept_.clear();
}

util::Status IndexerHandle::spawn_worker(const IndexerPtr& handle) {
  IndexerHandle* self = handle.get();
  // A model loaded later (a retried load, on any thread) is checked against the database at once.
  self->model_came_ = self->embedder_->when_model_loaded([self] { self->wake_worker(); });
  try {
    // The handle joins the thread before it goes, so the thread holds no reference that would keep it.
    self->worker_ = std::jthread([self](std::stop_token stop) { self->worker_loop(stop); });
  } catch (const std::system_error&) {
    return util::err("failed to spawn thread");
  }
  return {};
}

// Vectors are compared against the stored engine label: when the model is loaded and the database's
// label is not the model's (never set, another engine, or hash vectors were stored), every file is
// queued again. The label is written only once that queue has drained, so a run cut short re-embeds
// again at the next start instead of claiming vectors that were never made.
void IndexerHandle::check_embedding_engine(const db::DatabasePtr& db) {
  {
    std::lock_guard lock(engine_mutex_);
    engine_checked_ = db;
  }
  auto value = db->get_setting("embedding_engine");
  if (value && *value && **value == embedder::kEngineLabel) return;
  util::log::write("indexer", std::string("re-embedding vault with ") + embedder::kEngineLabel);
  // Not queued, not labelled: the next start tries again.
  if (!util::log::write_if_failed("indexer", "could not queue the vault again", reindex_rows(db, false))) return;
  std::lock_guard lock(engine_mutex_);
  label_due_ = db;
  hash_marked_.reset();
}

void IndexerHandle::note_hash_vectors(const db::DatabasePtr& db) {
  {
    std::lock_guard lock(engine_mutex_);
    // With the model loaded these came from a failed call: the label says so and the next start
    // re-embeds; checking again now could fail the same way for ever.
    if (embedder_->model() == nullptr) engine_checked_.reset();
    label_due_.reset();
    if (same_db(hash_marked_, db)) return;
    hash_marked_ = db;
  }
  util::log::write_if_failed("indexer", "could not record the stand-in vectors",
                             db->set_setting("embedding_engine", kHashEngineLabel));
}

void IndexerHandle::write_engine_label_when_drained() {
  {
    // A file kept for a later try still has the old vectors: the label waits for it.
    std::lock_guard lock(queue_mutex_);
    if (!kept_.empty()) return;
  }
  db::DatabasePtr due;
  {
    std::lock_guard lock(engine_mutex_);
    due = label_due_.lock();
    label_due_.reset();
  }
  if (due && due == db()) {
    // Unrecorded, the next start embeds everything once more.
    util::log::write_if_failed("indexer", "could not record the embedding engine",
                               due->set_setting("embedding_engine", embedder::kEngineLabel));
  }
}

void IndexerHandle::worker_loop(const std::stop_token& stop) {
  embedder_->warmup();
  prune_missing_files();
  // Originals renamed, moved or deleted while the application was closed.
  settle_gone_originals_in(db());
  if (embedder_->model() != nullptr) check_embedding_engine(db());

  while (!stop.stop_requested()) {
    std::optional<fs::path> next;
    // The database the path was queued for: a switch after this point does not redirect the file.
    db::DatabasePtr for_db;
    {
      std::lock_guard lock(queue_mutex_);
      inner_.active_file.reset();
      if (inner_.queue.empty()) requeue_kept_when_due();
      if (!inner_.queue.empty()) {
        next = std::move(inner_.queue.front());
        inner_.queue.pop_front();
        inner_.queued_keys.erase(path_key(*next));
        for_db = db_.get();
      }
    }
    if (!next) {
      write_engine_label_when_drained();
      // The model can come later (a retried load); the current database is then checked once.
      if (embedder_->model() != nullptr) {
        auto current = db();
        bool checked;
        {
          std::lock_guard lock(engine_mutex_);
          checked = same_db(engine_checked_, current);
        }
        if (!checked) {
          check_embedding_engine(current);
          continue;
        }
      }
      wait_for_work(stop);
      continue;
    }
    {
      std::lock_guard lock(queue_mutex_);
      inner_.active_file = file_name_text(*next);
    }
    auto result = index_file_in(for_db, *next);
    const std::string key = path_key(*next);
    std::lock_guard lock(queue_mutex_);
    // Another account signed in meanwhile: its queue and counts are not this file's, and a file to be tried
    // again would be tried against the wrong database.
    if (db_.get() != for_db) continue;
    const bool reported = retry_reported_.erase(key) > 0;
    if (result) {
      ++inner_.indexed_count;
    } else if (result.error_kind() == util::ErrorKind::busy) {
      // Another connection held the database past the busy time-out: the file goes to the back of the
      // queue (each try has already waited that long), neither counted nor left out.
      ++busy_retries_;
      retry_reported_.insert(key);
      if (!reported) {
        util::log::write("indexer", util::json_quote(util::path_to_text(*next)) + ": " + result.error() +
                                          " (tried again)");
      }
      if (inner_.queued_keys.insert(key).second) inner_.queue.push_back(*next);
    } else if (result.error_kind() == util::ErrorKind::full_disk) {
      // The same file will store once space returns: tried again later instead of being left out until
      // the next start.
      keep_for_retry(*next);
      retry_reported_.insert(key);
      // Reported once; the later tries of a disk that stays full say nothing more.
      if (!reported) {
        ++inner_.error_count;
        util::log::write("indexer", util::json_quote(util::path_to_text(*next)) + ": " + result.error() +
                                          " (tried again later)");
      }
    } else {
      ++inner_.error_count;
      util::log::write("indexer", util::json_quote(util::path_to_text(*next)) + ": " + result.error());
    }
  }
}

}  // namespace indexer::worker
