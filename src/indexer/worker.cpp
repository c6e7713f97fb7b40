#include "indexer/worker.h"

#include "indexer/embedder.h"
#include "indexer/processed.h"
#include "util/folder_walk.h"
#include "util/json.h"
#include "util/path_parts.h"
#include "util/path_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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
  std::fprintf(stderr, "[indexer] left out path that is not valid UTF-8: %s\n", util::path_to_text(path).c_str());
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

IndexerHandle::IndexerHandle(db::DatabasePtr db) : db_(std::move(db)) {}

db::DatabasePtr IndexerHandle::db() const { return db_.get(); }

void IndexerHandle::set_db(db::DatabasePtr db) {
  db_.set(std::move(db));
  std::lock_guard lock(queue_mutex_);
  inner_.queue.clear();
  inner_.queued_keys.clear();
  inner_.active_file.reset();
  inner_.indexed_count = 0;
  inner_.error_count = 0;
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
  std::string key = path_key(path);
  std::lock_guard lock(queue_mutex_);
  if (inner_.queued_keys.insert(std::move(key)).second) inner_.queue.push_back(path);
}

void IndexerHandle::enqueue_dir(const fs::path& folder) {
  if (processed::should_skip_path(folder)) return;
  if (!util::is_valid_utf8(folder.native())) {
    report_bad_path(folder);
    return;
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return;
  // A folder inside an indexed root is walked by that root's rule, as the start-up walk of the root
  // itself would; a folder that leads out of every root (a link made later) is not walked at all.
  fs::path root = resolved;
  const std::vector<fs::path> roots = util::resolve_all(db()->indexed_roots());
  if (!roots.empty()) {
    auto holder = std::find_if(roots.begin(), roots.end(), [&](const fs::path& r) { return util::is_under_lexically(resolved, r); });
    if (holder == roots.end()) return;
    root = *holder;
  }
  util::walk_within(
      folder, root,
      [](const fs::path& p) {
        if (!util::is_valid_utf8(p.filename().native())) {
          report_bad_path(p);
          return true;
        }
        return processed::should_skip_path(p);
      },
      [this](const fs::path& p) { enqueue_path(p); });
}

bool IndexerHandle::admits(const fs::path& path) const { return admits_in(*db(), path); }

bool IndexerHandle::admits_in(db::Database& db, const fs::path& path) {
  const std::vector<fs::path> roots = db.indexed_roots();
  return roots.empty() || util::resolves_within(path, util::resolve_all(roots));
}

size_t IndexerHandle::prune_missing_files() {
  auto db = this->db();
  auto r = db->prune_missing_files();
  if (!r) {
    std::fprintf(stderr, "[indexer] prune missing failed: %s\n", r.error().c_str());
    return 0;
  }
  if (*r > 0) std::fprintf(stderr, "[indexer] pruned %zu missing file row(s)\n", *r);
  return *r;
}

void IndexerHandle::request_stop() { stop_.store(true); }

util::Status IndexerHandle::spawn_worker(const IndexerPtr& handle) {
  try {
    std::thread([handle] { handle->worker_loop(); }).detach();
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
  std::fprintf(stderr, "[indexer] re-embedding vault with %s\n", embedder::kEngineLabel);
  (void)reindex_rows(db, false);
  std::lock_guard lock(engine_mutex_);
  label_due_ = db;
  hash_marked_.reset();
}

void IndexerHandle::note_hash_vectors(const db::DatabasePtr& db) {
  {
    std::lock_guard lock(engine_mutex_);
    // With the model loaded these came from a failed call: the label says so and the next start
    // re-embeds; checking again now could fail the same way for ever.
    if (embedder::MODEL.get() == nullptr) engine_checked_.reset();
    label_due_.reset();
    if (same_db(hash_marked_, db)) return;
    hash_marked_ = db;
  }
  (void)db->set_setting("embedding_engine", kHashEngineLabel);
}

void IndexerHandle::write_engine_label_when_drained() {
  db::DatabasePtr due;
  {
    std::lock_guard lock(engine_mutex_);
    due = label_due_.lock();
    label_due_.reset();
  }
  if (due && due == db()) (void)due->set_setting("embedding_engine", embedder::kEngineLabel);
}

void IndexerHandle::worker_loop() {
  embedder::warmup();
  prune_missing_files();
  if (embedder::MODEL.get() != nullptr) check_embedding_engine(db());

  while (!stop_.load()) {
    std::optional<fs::path> next;
    {
      std::lock_guard lock(queue_mutex_);
      inner_.active_file.reset();
      if (!inner_.queue.empty()) {
        next = std::move(inner_.queue.front());
        inner_.queue.pop_front();
        inner_.queued_keys.erase(path_key(*next));
      }
    }
    if (!next) {
      write_engine_label_when_drained();
      // The model can come later (a retried load); the current database is then checked once.
      if (embedder::MODEL.get() != nullptr) {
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
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      continue;
    }
    {
      std::lock_guard lock(queue_mutex_);
      inner_.active_file = file_name_text(*next);
    }
    auto result = index_file(*next);
    std::lock_guard lock(queue_mutex_);
    if (result) {
      ++inner_.indexed_count;
    } else {
      ++inner_.error_count;
      std::fprintf(stderr, "[indexer] %s: %s\n", util::json_quote(util::path_to_text(*next)).c_str(),
                   result.error().c_str());
    }
  }
}

}  // namespace indexer::worker
