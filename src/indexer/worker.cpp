#include "indexer/worker.h"

#include "util/json.h"
#include "util/path_text.h"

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
  bool first = true;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty()) continue;
    if (s == "." && !first) continue;
    first = false;
    key += s;
    key.push_back('\0');
  }
  return key;
}

std::optional<std::string> file_name_text(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return util::path_to_text(name);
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

IndexerHandle::IndexerHandle(db::DatabasePtr db)
    : db_(std::move(db)) {}

db::DatabasePtr IndexerHandle::db() const {
  std::shared_lock lock(db_lock_);
  return db_;
}

void IndexerHandle::set_db(db::DatabasePtr db) {
  {
    std::unique_lock lock(db_lock_);
    db_ = std::move(db);
  }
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
  std::string key = path_key(path);
  std::lock_guard lock(queue_mutex_);
  if (inner_.queued_keys.insert(key).second) inner_.queue.push_back(path);
}

void IndexerHandle::enqueue_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code sec;
    if (fs::is_regular_file(p, sec)) {
      enqueue_path(p);
    } else if (fs::is_directory(p, sec)) {
      enqueue_dir(p);
    }
  }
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
    std::thread([handle] {
      handle->prune_missing_files();
      while (!handle->stop_.load()) {
        std::optional<fs::path> next;
        {
          std::lock_guard lock(handle->queue_mutex_);
          handle->inner_.active_file.reset();
          if (!handle->inner_.queue.empty()) {
            next = std::move(handle->inner_.queue.front());
            handle->inner_.queue.pop_front();
            handle->inner_.queued_keys.erase(path_key(*next));
          }
        }
        if (!next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          continue;
        }
        {
          std::lock_guard lock(handle->queue_mutex_);
          handle->inner_.active_file = file_name_text(*next);
        }
        auto result = handle->index_file(*next);
        std::lock_guard lock(handle->queue_mutex_);
        if (result) {
          ++handle->inner_.indexed_count;
        } else {
          ++handle->inner_.error_count;
          std::fprintf(stderr, "[indexer] %s: %s\n", util::json_quote(util::path_to_text(*next)).c_str(),
                       result.error().c_str());
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    return util::err("failed to spawn thread");
  }
  return {};
}

// Filled in by the file indexing code; placeholders keep the interface usable meanwhile.
util::Status IndexerHandle::index_file(const fs::path&) { return {}; }
util::Status IndexerHandle::index_plain_file(const fs::path&) { return {}; }
util::Error IndexerHandle::fail_path(const fs::path&, const std::string& message) { return util::err(message); }
util::Status IndexerHandle::reindex_by_id(const std::string&) { return {}; }
util::Result<size_t> IndexerHandle::reindex_all() { return size_t{0}; }
util::Result<size_t> IndexerHandle::reindex_errors() { return size_t{0}; }
void IndexerHandle::note_path_gone(const fs::path&) {}

}  // namespace indexer::worker
