#include "db/embedding_matrix.h"

#include "db/database.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

namespace db::detail {

namespace {

// Every chunk delete or update, a chunk insert below the highest id, and every change of a file's id,
// name or path leaves its id here; the newest 16384 entries are kept. A reader that fell further behind
// loads everything again.
constexpr int64_t kLogWindow = 16384;
constexpr const char* kChangeLog = R"sql(
CREATE TABLE IF NOT EXISTS search_copy(token BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS search_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, chunk_id INTEGER, file_id);
CREATE TRIGGER IF NOT EXISTS search_changes_chunk_insert AFTER INSERT ON chunks
  WHEN new.id < (SELECT seq FROM sqlite_sequence WHERE name = 'chunks') BEGIN
  INSERT INTO search_changes(chunk_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS search_changes_chunk_update AFTER UPDATE ON chunks BEGIN
  INSERT INTO search_changes(chunk_id) VALUES (old.id);
  INSERT INTO search_changes(chunk_id) SELECT new.id WHERE new.id IS NOT old.id;
END;
CREATE TRIGGER IF NOT EXISTS search_changes_chunk_delete AFTER DELETE ON chunks BEGIN
  INSERT INTO search_changes(chunk_id) VALUES (old.id);
END;
CREATE TRIGGER IF NOT EXISTS search_changes_file_insert AFTER INSERT ON files BEGIN
  INSERT INTO search_changes(file_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS search_changes_file_update AFTER UPDATE OF id, name, path ON files
  WHEN old.id IS NOT new.id OR old.name IS NOT new.name OR old.path IS NOT new.path BEGIN
  INSERT INTO search_changes(file_id) VALUES (old.id);
  INSERT INTO search_changes(file_id) SELECT new.id WHERE new.id IS NOT old.id;
END;
CREATE TRIGGER IF NOT EXISTS search_changes_file_delete AFTER DELETE ON files BEGIN
  INSERT INTO search_changes(file_id) VALUES (old.id);
END;
CREATE TRIGGER IF NOT EXISTS search_changes_trim AFTER INSERT ON search_changes BEGIN
  DELETE FROM search_changes WHERE seq <= new.seq - 16384;
END;
)sql";

// The scan's chunk columns: the id, then what the join reads of the chunk, with typeof() so that the
// engine need not copy the texts.
constexpr const char* kChunkColumns =
    "SELECT id, file_id, chunk_index, typeof(content), typeof(heading_path), embedding FROM chunks ";

typedef float Lanes __attribute__((vector_size(32)));  // 8 rows

// Clones dispatch through an ifunc resolver, which runs before ThreadSanitizer's runtime is up and crashes it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LIRVEX_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LIRVEX_SCAN_CLONES
#endif

// dot[r] = sum over i of block[i][r] * q[i] for the 32 rows of a block; each lane is one row, so its sum
// runs in index order in 32-bit floats, bit for bit what a row-at-a-time loop gives.
LIRVEX_SCAN_CLONES void dot_block(const float* block, const float* q, float* dot) {
  Lanes d0 = {}, d1 = {}, d2 = {}, d3 = {};
  for (size_t i = 0; i < EmbeddingMatrix::kWidth; ++i) {
    Lanes x0, x1, x2, x3;
    const float* p = block + i * 32;
    std::memcpy(&x0, p, sizeof x0);
    std::memcpy(&x1, p + 8, sizeof x1);
    std::memcpy(&x2, p + 16, sizeof x2);
    std::memcpy(&x3, p + 24, sizeof x3);
    const float qi = q[i];
    d0 = d0 + x0 * qi;
    d1 = d1 + x1 * qi;
    d2 = d2 + x2 * qi;
    d3 = d3 + x3 * qi;
  }
  std::memcpy(dot, &d0, sizeof d0);
  std::memcpy(dot + 8, &d1, sizeof d1);
  std::memcpy(dot + 16, &d2, sizeof d2);
  std::memcpy(dot + 24, &d3, sizeof d3);
}

float from_le(const unsigned char* p) {
  uint32_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, 4);
  } else {
    bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  return std::bit_cast<float>(bits);
}

float cosine_from_sums(float dot, float ee, float qq) {
  if (ee == 0.0f || qq == 0.0f) return 0.0f;
  return dot / (std::sqrt(ee) * std::sqrt(qq));
}

// Higher scores first; a score that is not a number after every number; then scan order.
struct Ranked {
  float score;
  size_t row;
};
bool before(const Ranked& a, const Ranked& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (!a_nan && (b_nan || a.score > b.score)) return true;
  if (!b_nan && (a_nan || b.score > a.score)) return false;
  return a.row < b.row;
}

int storage_type(const unsigned char* type_name) {
  const std::string_view t(type_name ? reinterpret_cast<const char*>(type_name) : "");
  if (t == "text") return SQLITE_TEXT;
  if (t == "integer") return SQLITE_INTEGER;
  if (t == "real") return SQLITE_FLOAT;
  if (t == "blob") return SQLITE_BLOB;
  return SQLITE_NULL;
}

std::string_view bytes_of(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

std::string join_key(int type, std::string_view bytes) {
  std::string key(1, static_cast<char>(type));
  key.append(bytes);
  return key;
}

util::Result<int64_t> single_int(sqlite3* conn, const char* sql) {
  Statement st(conn, sql);
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return st.column_int(0);
}

// The running boot: a shared copy written in another one may have lost pages with the machine.
const std::array<char, 40>& boot_id() {
  static const std::array<char, 40> id = [] {
    std::array<char, 40> out{};
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    std::memcpy(out.data(), line.data(), std::min(line.size(), out.size()));
    return out;
  }();
  return id;
}

// One part of a scan: the best rows of a range of blocks.
struct Part {
  std::vector<Ranked> heap;  // worst kept on top
  uint64_t total = 0;
  bool any = false;
  Ranked best{0.0f, 0};
  void offer(Ranked c, size_t keep) {
    if (!any || before(c, best)) best = c;
    any = true;
    if (keep == 0) return;
    if (heap.size() == keep) {
      if (!before(c, heap.front())) return;
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.pop_back();
    }
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), before);
  }
};

}  // namespace

util::Status install_change_log(sqlite3* conn) {
  static_assert(kLogWindow == 16384, "the trim trigger keeps the same window");
  if (sqlite3_exec(conn, kChangeLog, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(conn);
  auto tokens = single_int(conn, "SELECT count(*) FROM search_copy");
  if (!tokens) return std::move(tokens).take_error();
  if (*tokens == 0) return exec(conn, "INSERT INTO search_copy(token) VALUES (randomblob(16))");
  return {};
}

std::filesystem::path vector_file_for(const std::filesystem::path& database) {
  if (database.empty()) return {};
  return std::filesystem::path(database.native() + "-vectors");
}

void MatrixRead::end() {
  snapshot_.reset();
  if (locked_) locked_->unlock();
  locked_ = nullptr;
}

EmbeddingMatrix::EmbeddingMatrix(std::filesystem::path file) : file_(std::move(file)) {}

EmbeddingMatrix::~EmbeddingMatrix() = default;

void EmbeddingMatrix::go_private() {
  store_ = VectorStore::make_private();
  loaded_ = false;
  slot_of_.clear();
  slot_of_count_ = 0;
  inside_gen_.clear();
  checked_epoch_ = checked_generation_ = UINT64_MAX;
}

void EmbeddingMatrix::drop() {
  loaded_ = false;
  if (store_ && !store_->shared()) store_.reset();  // frees the memory; the next read loads again
}

void EmbeddingMatrix::adopt(EmbeddingMatrix& other) {
  store_ = std::move(other.store_);
  loaded_ = other.loaded_;
  tried_file_ = true;
  token_ = other.token_;
  token_read_ = other.token_read_;
  slot_of_ = std::move(other.slot_of_);
  slot_of_epoch_ = other.slot_of_epoch_;
  slot_of_count_ = other.slot_of_count_;
  stamp_ = {};  // the other connection's: this one asks the database once
  checked_epoch_ = checked_generation_ = UINT64_MAX;
  other.loaded_ = false;
}

void EmbeddingMatrix::prefault() {
  if (!has_copy()) return;
  const Header& h = head();
  store_->prefault(VectorStore::kVectors, (h.rows + kBlock - 1) / kBlock * kBlockBytes);
  store_->prefault(VectorStore::kRows, h.rows * sizeof(Row));
  store_->prefault(VectorStore::kSlots, h.slots * sizeof(Slot));
  store_->prefault(VectorStore::kBytes, h.bytes_used);
  store_->prefault(VectorStore::kAside, h.aside_used * sizeof(float));
}

util::Status EmbeddingMatrix::read_token(sqlite3* conn) {
  if (token_read_) return {};
  Statement st(conn, "SELECT token FROM search_copy LIMIT 1");
  if (!st.prepared()) return st.error();
  const int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return st.error();
  token_.fill(0);
  if (rc == SQLITE_ROW) {
    const auto b = bytes_of(st.raw(), 0);
    std::memcpy(token_.data(), b.data(), std::min(b.size(), token_.size()));
  }
  token_read_ = true;
  return {};
}

util::Result<bool> EmbeddingMatrix::current(sqlite3* conn, const ChangeStamp& before) {
  if (auto st = read_token(conn); !st) return std::move(st).take_error();
  if (!store_->refresh()) return false;
  const Header& h = head();
  if (h.busy || !h.valid) return false;
  if (store_->shared() && std::memcmp(h.boot, boot_id().data(), sizeof h.boot) != 0) return false;
  if (std::memcmp(h.token, token_.data(), token_.size()) != 0) return false;
  if (loaded_ && before == stamp_ && h.generation == checked_generation_ && h.epoch == checked_epoch_) return true;
  Statement st(conn, "SELECT (SELECT coalesce(max(seq), 0) FROM search_changes), (SELECT coalesce(max(id), 0) FROM chunks)");
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return h.last_seq == st.column_int(0) && h.max_id == st.column_int(1);
}

util::Status EmbeddingMatrix::begin_read(sqlite3* conn, const ChangeStamp& before, MatrixRead& read) {
  read.end();
  if (!store_ && !tried_file_) {
    tried_file_ = true;
    store_ = VectorStore::open_shared(file_);
  }
  if (!store_) go_private();
  bool exclusive = false;
  for (;;) {
    if (store_->shared()) {
      if (!lock_store(exclusive)) {
        if (stop_.stop_requested()) return util::err("stopped");
        go_private();
        continue;
      }
      read.locked_ = store_.get();
    }
    read.snapshot_ = std::make_unique<Transaction>(conn, Transaction::Kind::Read);
    if (!read.snapshot_->status()) {
      util::Error e = util::err(read.snapshot_->status().error());
      read.end();
      return e;
    }
    auto now = current(conn, before);
    if (!now) {
      read.end();
      return std::move(now).take_error();
    }
    if (!*now) {
      // A shared copy is changed only by the one holder of the exclusive lock, with a snapshot taken
      // after it: so the copy never runs ahead of what that snapshot sees.
      if (store_->shared() && !exclusive) {
        read.end();
        exclusive = true;
        continue;
      }
      store_failed_ = false;
      if (auto st = update(conn); !st) {
        read.end();
        if (store_failed_ && store_->shared()) {  // no room for a shared copy: this process keeps its own
          go_private();
          exclusive = false;
          continue;
        }
        drop();
        return st;
      }
    }
    loaded_ = true;
    stamp_ = before;
    checked_generation_ = head().generation;
    checked_epoch_ = head().epoch;
    return {};
  }
}

bool EmbeddingMatrix::lock_store(bool exclusive) {
  if (!stop_.stop_possible()) return store_->lock(exclusive, true);
  // A load that may be asked to stop cannot sleep in the lock: another process may hold it for long.
  while (!store_->lock(exclusive, false)) {
    if (stop_.stop_requested() || (errno != EWOULDBLOCK && errno != EINTR)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void EmbeddingMatrix::follow(sqlite3* conn) {
  if (!store_ || !loaded_ || !sqlite3_get_autocommit(conn)) return;
  auto stamp = change_stamp(conn);
  if (!stamp) return;
  MatrixRead read;
  if (store_->shared()) {
    if (!store_->lock(true, false)) return;  // another process is at it; the next search catches up
    read.locked_ = store_.get();
  }
  read.snapshot_ = std::make_unique<Transaction>(conn, Transaction::Kind::Read);
  if (!read.snapshot_->status()) return;
  auto now = current(conn, *stamp);
  if (!now) return;
  if (!*now) {
    store_failed_ = false;
    if (auto st = update(conn); !st) {
      read.end();
      if (store_failed_ && store_->shared()) go_private();
      drop();
      return;
    }
  }
  stamp_ = *stamp;
  checked_generation_ = head().generation;
  checked_epoch_ = head().epoch;
}

// Under the exclusive lock (or in private memory): catches up, or loads everything when the copy cannot
// be trusted. Whoever dies in here leaves the busy mark, and the next writer loads everything.
util::Status EmbeddingMatrix::update(sqlite3* conn) {
  if (auto st = read_token(conn); !st) return st;  // the copy is stamped with it
  bool reload = !store_->refresh();
  if (!reload) {
    const Header& h = head();
    reload = h.busy || !h.valid || std::memcmp(h.token, token_.data(), token_.size()) != 0 ||
             (store_->shared() && std::memcmp(h.boot, boot_id().data(), sizeof h.boot) != 0);
  }
  if (!store_->begin_write()) {
    store_failed_ = true;
    return util::err("the copy of the vectors cannot be written");
  }
  util::Status done;
  if (!reload) done = catch_up(conn, reload);
  if (done && reload) done = load(conn);
  finish_write();  // of a catch-up that failed midway: the helper is done with the store before it may go
  Header& h = head();
  if (done) {
    std::memcpy(h.boot, boot_id().data(), sizeof h.boot);
    std::memcpy(h.token, token_.data(), token_.size());
    h.valid = 1;
  } else {
    h.valid = 0;  // a half-applied catch-up is not to be trusted: the next reader loads again
  }
  store_->end_write();
  return done;
}

ptrdiff_t EmbeddingMatrix::find_row(int64_t chunk_id) {
  Row* first = rows();
  Row* last = first + head().rows;
  Row* it = std::lower_bound(first, last, chunk_id, [](const Row& r, int64_t id) { return r.chunk_id < id; });
  if (it == last || it->chunk_id != chunk_id) return -1;
  return it - first;
}

void EmbeddingMatrix::index_slots() {
  if (slot_of_epoch_ != head().epoch) {
    slot_of_.clear();
    slot_of_count_ = 0;
    slot_of_epoch_ = head().epoch;
  }
  for (; slot_of_count_ < head().slots; ++slot_of_count_) {
    const Slot& s = slots()[slot_of_count_];
    slot_of_.emplace(join_key(s.id_type, id_of(s)), uint32_t(slot_of_count_));
  }
}

util::Result<uint64_t> EmbeddingMatrix::keep_bytes(std::string_view text) {
  const uint64_t at = head().bytes_used;
  if (!store_->reserve(VectorStore::kBytes, at + text.size())) {
    store_failed_ = true;
    return util::err("out of room for the copy of the vectors");
  }
  if (!text.empty()) std::memcpy(bytes() + at, text.data(), text.size());
  head().bytes_used = at + text.size();
  return at;
}

util::Status EmbeddingMatrix::refresh_slot(sqlite3* conn, uint32_t slot) {
  Statement st(conn, "SELECT typeof(name), path FROM files WHERE id = ?1");
  if (!st.prepared()) return st.error();
  {
    const Slot& s = slots()[slot];
    const std::string id(id_of(s));
    if (s.id_type == SQLITE_BLOB) {
      sqlite3_bind_blob(st.raw(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    } else {
      st.bind(1, id);
    }
  }
  const int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return st.error();
  const bool exists = rc == SQLITE_ROW;
  const int path_type = exists ? st.column_type(1) : SQLITE_NULL;
  const std::string_view path = exists && path_type == SQLITE_TEXT ? column_view(st, 1) : std::string_view();
  if (path != path_of(slots()[slot])) {
    head().bytes_garbage += slots()[slot].path_len;
    auto at = keep_bytes(path);
    if (!at) return std::move(at).take_error();
    slots()[slot].path_at = *at;
    slots()[slot].path_len = uint32_t(path.size());
  }
  Slot& s = slots()[slot];
  s.exists = exists;
  s.name_type = uint8_t(exists ? storage_type(sqlite3_column_text(st.raw(), 0)) : SQLITE_NULL);
  s.path_type = uint8_t(path_type);
  s.gen += 1;
  return {};
}

util::Result<uint32_t> EmbeddingMatrix::slot_for(sqlite3* conn, int type, std::string_view id) {
  index_slots();
  std::string key = join_key(type, id);
  if (auto it = slot_of_.find(key); it != slot_of_.end()) return it->second;
  const auto slot = static_cast<uint32_t>(head().slots);
  if (!store_->reserve(VectorStore::kSlots, (head().slots + 1) * sizeof(Slot))) {
    store_failed_ = true;
    return util::err("out of room for the copy of the vectors");
  }
  auto at = keep_bytes(id);
  if (!at) return std::move(at).take_error();
  Slot s;
  s.id_at = *at;
  s.id_len = uint32_t(id.size());
  s.id_type = uint8_t(type);
  slots()[slot] = s;
  head().slots += 1;
  slot_of_.emplace(std::move(key), slot);
  slot_of_count_ = head().slots;
  if (auto st = refresh_slot(conn, slot); !st) return std::move(st).take_error();
  return slot;
}

util::Status EmbeddingMatrix::grow_rows(size_t n) {
  const size_t blocks = (n + kBlock - 1) / kBlock;
  if (!store_->reserve(VectorStore::kVectors, blocks * kBlockBytes) ||
      !store_->reserve(VectorStore::kRows, n * sizeof(Row))) {
    store_failed_ = true;
    return util::err("out of room for the copy of the vectors");
  }
  return {};
}

// Fills row r from a statement of kChunkColumns; its values go to `block`, the memory of r's block.
util::Status EmbeddingMatrix::put_row(size_t r, const Statement& st, float* block) {
  Header& h = head();
  Row row = rows()[r];
  if (row.kind != kDead && row.fault_col) --h.faulty;
  if (row.kind == kAside) h.aside_garbage += row.aside_len;
  row.chunk_id = st.column_int(0);
  row.chunk_index = st.column_int(2);

  // The checks a reader of the joined row makes on the chunk's own columns, in column order.
  const int index_type = st.column_type(2);
  const int content_type = storage_type(sqlite3_column_text(st.raw(), 3));
  const int heading_type = storage_type(sqlite3_column_text(st.raw(), 4));
  const int embedding_type = st.column_type(5);
  row.fault_col = 0;
  if (index_type != SQLITE_INTEGER) row.fault_col = 2, row.fault_type = uint8_t(index_type);
  else if (content_type != SQLITE_TEXT) row.fault_col = 3, row.fault_type = uint8_t(content_type);
  else if (heading_type != SQLITE_TEXT && heading_type != SQLITE_NULL) row.fault_col = 4, row.fault_type = uint8_t(heading_type);
  else if (embedding_type != SQLITE_BLOB) row.fault_col = 5, row.fault_type = uint8_t(embedding_type);
  if (row.fault_col) ++h.faulty;

  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 5));
  const size_t values = static_cast<size_t>(sqlite3_column_bytes(st.raw(), 5)) / 4;
  if (values == kWidth) {
    row.kind = kMatrix;
    row.aside_len = 0;
    float* lane = block + r % kBlock;
    float ee = 0.0f;
    for (size_t i = 0; i < kWidth; ++i) {
      const float x = from_le(blob + 4 * i);
      lane[i * kBlock] = x;
      ee += x * x;
    }
    row.norm_sq = ee;
  } else {
    row.kind = kAside;
    const uint64_t at = h.aside_used;
    if (!store_->reserve(VectorStore::kAside, (at + values) * sizeof(float))) {
      store_failed_ = true;
      return util::err("out of room for the copy of the vectors");
    }
    float* out = aside() + at;
    for (size_t i = 0; i < values; ++i) out[i] = from_le(blob + 4 * i);
    head().aside_used = at + values;
    row.aside_at = at;
    row.aside_len = uint32_t(values);
  }
  rows()[r] = row;
  return {};
}

// Appends a row after every known one; blocks are put together aside and written a run at a time.
util::Status EmbeddingMatrix::append_row(const Statement& st, uint32_t slot) {
  const size_t r = head().rows;
  if (auto grown = grow_rows(r + 1); !grown) return grown;
  const size_t block = r / kBlock;
  if (staged_first_ == SIZE_MAX || block >= staged_first_ + staged_blocks_) {
    if (staged_first_ != SIZE_MAX && (block != staged_first_ + staged_blocks_ || staged_blocks_ == kStagedBlocks))
      write_staged();
    if (!staging_) staging_.reset(new float[kStagedBlocks * kBlockFloats]);  // pages only as they are used
    if (staged_first_ == SIZE_MAX) {
      staged_first_ = block;
      staged_blocks_ = 0;
    }
    ++staged_blocks_;
    float* fresh = staging_.get() + (block - staged_first_) * kBlockFloats;
    if (r % kBlock) std::memcpy(fresh, values() + block * kBlockFloats, kBlockBytes);  // a block begun before
  }
  Row row;
  row.slot = slot;
  rows()[r] = row;
  head().rows = r + 1;
  return put_row(r, st, staging_.get() + (block - staged_first_) * kBlockFloats);
}

// Hands the staged run to a helper thread to write, once the run before is written, and stages anew.
void EmbeddingMatrix::write_staged() {
  if (staged_first_ == SIZE_MAX) return;
  finish_write();
  const uint64_t offset = head().offset[VectorStore::kVectors] + staged_first_ * kBlockBytes;
  const size_t bytes = staged_blocks_ * kBlockBytes;
  staged_first_ = SIZE_MAX;
  staged_blocks_ = 0;
  std::swap(staging_, writing_);
  pending_.offset = offset;
  pending_.bytes = bytes;
  VectorStore* store = store_.get();
  const float* run = writing_.get();
  try {
    pending_.written = std::async(std::launch::async, [=] { return store->write_file(offset, run, bytes); });
  } catch (const std::system_error&) {  // no thread to spare: written here
    std::promise<bool> done;
    done.set_value(store->write_file(offset, run, bytes));
    pending_.written = done.get_future();
  }
}

// Waits for the run being written; what the file did not take goes through the mapping.
void EmbeddingMatrix::finish_write() {
  if (!pending_.written.valid()) return;
  if (!pending_.written.get()) store_->write(pending_.offset, writing_.get(), pending_.bytes);
}

util::Status EmbeddingMatrix::load(sqlite3* conn) {
  Statement counts(conn, "SELECT (SELECT coalesce(max(seq), 0) FROM search_changes), (SELECT count(*) FROM chunks), "
                         "(SELECT count(*) FROM files), (SELECT coalesce(sum(length(CAST(id AS BLOB)) + "
                         "length(CAST(path AS BLOB))), 0) FROM files)");
  if (!counts.prepared()) return counts.error();
  if (counts.step() != SQLITE_ROW) return counts.error();
  const auto chunks = uint64_t(std::max<int64_t>(0, counts.column_int(1)));
  const auto files = uint64_t(std::max<int64_t>(0, counts.column_int(2)));
  const auto text = uint64_t(std::max<int64_t>(0, counts.column_int(3)));
  // Room to grow from the start: the next writes only add rows, and growing a large copy is what costs.
  const uint64_t rows = chunks + chunks / 8 + kBlock;
  uint64_t capacity[VectorStore::kSegments] = {};
  capacity[VectorStore::kVectors] = (rows + kBlock - 1) / kBlock * kBlockBytes;
  capacity[VectorStore::kRows] = rows * sizeof(Row);
  capacity[VectorStore::kSlots] = (files + files / 8 + 64) * sizeof(Slot);
  capacity[VectorStore::kBytes] = text + text / 8 + 4096;
  capacity[VectorStore::kAside] = 4096;
  if (!store_->reset(capacity)) {
    store_failed_ = true;
    return util::err("out of room for the copy of the vectors");
  }
  slot_of_.clear();
  slot_of_count_ = 0;
  slot_of_epoch_ = head().epoch;
  staged_first_ = SIZE_MAX;
  {
    Statement list(conn, "SELECT id, typeof(name), path FROM files");
    if (!list.prepared()) return list.error();
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
      const int type = list.column_type(0);
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;  // a NULL id joins nothing
      std::string key = join_key(type, bytes_of(list.raw(), 0));
      if (slot_of_.count(key)) continue;
      const auto slot = uint32_t(head().slots);
      if (!store_->reserve(VectorStore::kSlots, (slot + 1) * sizeof(Slot))) {
        store_failed_ = true;
        return util::err("out of room for the copy of the vectors");
      }
      Slot s;
      auto id_at = keep_bytes(bytes_of(list.raw(), 0));
      if (!id_at) return std::move(id_at).take_error();
      s.id_at = *id_at;
      s.id_len = uint32_t(bytes_of(list.raw(), 0).size());
      s.id_type = uint8_t(type);
      s.exists = 1;
      s.name_type = uint8_t(storage_type(sqlite3_column_text(list.raw(), 1)));
      s.path_type = uint8_t(list.column_type(2));
      if (s.path_type == SQLITE_TEXT) {
        const auto path = column_view(list, 2);
        auto path_at = keep_bytes(path);
        if (!path_at) return std::move(path_at).take_error();
        s.path_at = *path_at;
        s.path_len = uint32_t(path.size());
      }
      slots()[slot] = s;
      head().slots = slot + 1;
      slot_of_.emplace(std::move(key), slot);
    }
    if (rc != SQLITE_DONE) return list.error();
    slot_of_count_ = head().slots;
  }
  head().last_seq = counts.column_int(0);
  head().max_id = 0;
  bool reload = false;
  return catch_up(conn, reload);  // every chunk is above max_id = 0 now
}

util::Status EmbeddingMatrix::catch_up(sqlite3* conn, bool& reload) {
  // The log first: files, then chunks already known.
  std::vector<int64_t> chunk_ids;
  {
    auto oldest = single_int(conn, "SELECT coalesce(min(seq), 0) FROM search_changes");
    if (!oldest) return std::move(oldest).take_error();
    auto newest = single_int(conn, "SELECT coalesce(max(seq), 0) FROM search_changes");
    if (!newest) return std::move(newest).take_error();
    const int64_t last_seq = head().last_seq;
    if (*newest < last_seq || (*newest > last_seq && *oldest > last_seq + 1)) {
      reload = true;  // the log was trimmed past us, or this is another database now
      return {};
    }
    Statement log(conn, "SELECT seq, chunk_id, file_id FROM search_changes WHERE seq > ?1 ORDER BY seq");
    if (!log.prepared()) return log.error();
    log.bind(1, last_seq);
    index_slots();
    int rc;
    while ((rc = log.step()) == SQLITE_ROW) {
      head().last_seq = log.column_int(0);
      if (log.column_type(1) == SQLITE_INTEGER) {
        const int64_t id = log.column_int(1);
        if (id <= head().max_id) chunk_ids.push_back(id);
        continue;
      }
      const int type = log.column_type(2);
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;
      auto it = slot_of_.find(join_key(type, bytes_of(log.raw(), 2)));
      if (it == slot_of_.end()) continue;  // no known chunk refers to it; new chunks look it up
      if (auto st = refresh_slot(conn, it->second); !st) return st;
    }
    if (rc != SQLITE_DONE) return log.error();
  }

  std::sort(chunk_ids.begin(), chunk_ids.end());
  chunk_ids.erase(std::unique(chunk_ids.begin(), chunk_ids.end()), chunk_ids.end());
  if (!chunk_ids.empty()) {
    Statement one(conn, std::string(kChunkColumns) + "WHERE id = ?1 AND embedding IS NOT NULL");
    if (!one.prepared()) return one.error();
    for (int64_t id : chunk_ids) {
      one.reset();
      one.bind(1, id);
      const int rc = one.step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return one.error();
      const ptrdiff_t r = find_row(id);
      const int type = rc == SQLITE_ROW ? one.column_type(1) : SQLITE_NULL;
      const bool joinable = type == SQLITE_TEXT || type == SQLITE_BLOB;
      if (r < 0) {
        if (joinable) {  // a row to insert among known ones: rare enough to load again
          reload = true;
          return {};
        }
        continue;
      }
      Row& row = rows()[size_t(r)];
      if (!joinable) {
        if (row.kind == kDead) continue;
        if (row.fault_col) --head().faulty;
        if (row.kind == kAside) head().aside_garbage += row.aside_len;
        row.kind = kDead;
        row.aside_len = 0;
        ++head().dead;
        continue;
      }
      auto slot = slot_for(conn, type, bytes_of(one.raw(), 1));
      if (!slot) return std::move(slot).take_error();
      Row& again = rows()[size_t(r)];  // the store may have moved
      if (again.kind == kDead) {
        --head().dead;
        again.fault_col = 0;
        again.aside_len = 0;
        again.kind = kMatrix;
      }
      again.slot = *slot;
      if (auto st = put_row(size_t(r), one, values() + size_t(r) / kBlock * kBlockFloats); !st) return st;
    }
  }

  // Chunk ids only grow: new rows come after every known one.
  auto max_id = single_int(conn, "SELECT coalesce(max(id), 0) FROM chunks");
  if (!max_id) return std::move(max_id).take_error();
  if (*max_id > head().max_id) {
    Statement fresh(conn, std::string(kChunkColumns) + "WHERE id > ?1 AND id <= ?2 AND embedding IS NOT NULL ORDER BY id");
    if (!fresh.prepared()) return fresh.error();
    fresh.bind(1, head().max_id);
    fresh.bind(2, *max_id);
    finish_write();  // of a catch-up that stopped midway
    staged_first_ = SIZE_MAX;
    int rc;
    size_t seen = 0;
    while ((rc = fresh.step()) == SQLITE_ROW) {
      if (++seen % 4096 == 0 && stop_.stop_requested()) return util::err("stopped");
      const int type = fresh.column_type(1);
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;  // joins no file row, ever
      auto slot = slot_for(conn, type, bytes_of(fresh.raw(), 1));
      if (!slot) return std::move(slot).take_error();
      if (auto st = append_row(fresh, *slot); !st) return st;
    }
    if (rc != SQLITE_DONE) return fresh.error();
    write_staged();  // the last run, begun
    finish_write();
    staging_.reset();
    writing_.reset();
    head().max_id = *max_id;
  }
  if (head().dead > 1024 && head().dead > head().rows / 8) compact();
  compact_heaps();
  return {};
}

// Moves the live rows down over the dead ones, keeping their order; a row only ever moves to a lower
// position, whose lane no later row uses, so the copy can run in place.
void EmbeddingMatrix::compact() {
  const size_t n = head().rows;
  Row* all = rows();
  float* v = values();
  size_t out = 0;
  for (size_t r = 0; r < n; ++r) {
    if (all[r].kind == kDead) continue;
    if (out != r) {
      all[out] = all[r];
      if (all[r].kind == kMatrix) {
        const float* from = v + (r / kBlock) * kBlockFloats + r % kBlock;
        float* to = v + (out / kBlock) * kBlockFloats + out % kBlock;
        for (size_t i = 0; i < kWidth; ++i) to[i * kBlock] = from[i * kBlock];
      }
    }
    ++out;
  }
  head().rows = out;
  head().dead = 0;
}

// Texts and aside rows are only appended; once more than half is left over, the live ones are packed.
void EmbeddingMatrix::compact_heaps() {
  Header& h = head();
  if (h.bytes_garbage > 65536 && h.bytes_garbage > h.bytes_used / 2) {
    std::string packed;
    packed.reserve(h.bytes_used - h.bytes_garbage);
    for (size_t i = 0; i < h.slots; ++i) {
      Slot& s = slots()[i];
      const std::string_view id = id_of(s), path = path_of(s);
      const uint64_t id_at = packed.size();
      packed.append(id);
      const uint64_t path_at = packed.size();
      packed.append(path);
      s.id_at = id_at;
      s.path_at = path_at;
    }
    std::memcpy(bytes(), packed.data(), packed.size());
    h.bytes_used = packed.size();
    h.bytes_garbage = 0;
  }
  if (h.aside_garbage > 16384 && h.aside_garbage > h.aside_used / 2) {
    std::vector<float> packed;
    for (size_t r = 0; r < h.rows; ++r) {
      Row& row = rows()[r];
      if (row.kind != kAside) continue;
      const uint64_t at = packed.size();
      packed.insert(packed.end(), aside() + row.aside_at, aside() + row.aside_at + row.aside_len);
      row.aside_at = at;
    }
    if (!packed.empty()) std::memcpy(aside(), packed.data(), packed.size() * sizeof(float));
    h.aside_used = packed.size();
    h.aside_garbage = 0;
  }
}

util::Result<MatrixScan> EmbeddingMatrix::scan(const std::vector<float>& q,
                                               const std::vector<std::filesystem::path>& roots, size_t keep) {
  const Header& h = head();
  const size_t n_rows = h.rows, n_slots = h.slots;
  const Row* all = rows();
  const Slot* files = slots();
  // Which files count: joined (the row exists) and within the roots. A path found inside stays inside
  // until its row or the roots change; one outside is asked again, as it may come to resolve inside.
  if (roots != roots_ || inside_epoch_ != h.epoch) {
    roots_ = roots;
    inside_epoch_ = h.epoch;
    inside_gen_.assign(n_slots, 0);
  }
  inside_gen_.resize(n_slots, 0);
  std::vector<uint8_t> inside(n_slots);
  bool faulty_file = false;
  for (size_t i = 0; i < n_slots; ++i) {
    const Slot& s = files[i];
    if (!s.exists) continue;
    if (s.id_type != SQLITE_TEXT || s.name_type != SQLITE_TEXT || s.path_type != SQLITE_TEXT) faulty_file = true;
    if (!roots_.empty() && inside_gen_[i] != s.gen + 1) {
      const std::string path(path_of(s));
      if (std::any_of(roots_.begin(), roots_.end(), [&](const std::filesystem::path& r) { return path_under_vault(path, r); }))
        inside_gen_[i] = s.gen + 1;
    }
    inside[i] = roots_.empty() || inside_gen_[i] == s.gen + 1;
  }

  // A joined row that a reader would reject fails the search, as reading it would, wherever it lies.
  if (h.faulty || faulty_file) {
    for (size_t r = 0; r < n_rows; ++r) {
      const Row& row = all[r];
      if (row.kind == kDead) continue;
      const Slot& s = files[row.slot];
      if (!s.exists) continue;
      if (s.id_type != SQLITE_TEXT) return column_type_error(s.id_type, 0, "file_id");
      if (s.name_type != SQLITE_TEXT) return column_type_error(s.name_type, 1, "name");
      static const char* const kNames[] = {"", "", "chunk_index", "content", "heading_path", "embedding"};
      if (row.fault_col) return column_type_error(row.fault_type, row.fault_col, kNames[row.fault_col]);
      if (s.path_type != SQLITE_TEXT) return column_type_error(s.path_type, 6, "path");
    }
  }

  const size_t n = q.size();
  float qq = 0.0f;
  for (float x : q) qq += x * x;
  const size_t blocks = (n_rows + kBlock - 1) / kBlock;
  const float* matrix = values();
  const float* kept_aside = aside();

  auto run = [&](size_t first_block, size_t end_block, Part& part) {
    float dot[kBlock];
    for (size_t b = first_block; b < end_block; ++b) {
      const size_t r0 = b * kBlock, r1 = std::min(n_rows, r0 + kBlock);
      if (n == kWidth) dot_block(matrix + b * kBlockFloats, q.data(), dot);
      for (size_t r = r0; r < r1; ++r) {
        const Row& row = all[r];
        if (row.kind == kDead || !inside[row.slot]) continue;
        ++part.total;
        float score = 0.0f;
        if (row.kind == kMatrix) {
          if (n == kWidth) score = cosine_from_sums(dot[r - r0], row.norm_sq, qq);
        } else if (n > 0 && row.aside_len == n) {
          const float* e = kept_aside + row.aside_at;
          float d = 0.0f, ee = 0.0f;
          for (size_t i = 0; i < n; ++i) d += e[i] * q[i];
          for (size_t i = 0; i < n; ++i) ee += e[i] * e[i];
          score = cosine_from_sums(d, ee, qq);
        }
        part.offer({score, r}, keep);
      }
    }
  };

  // Several threads over large matrices, each over its own run of blocks; the parts' selections merge
  // exactly since the ranking is a total order.
  constexpr size_t kBlocksPerThread = 256;  // 8k rows, 12 MiB: well above what starting a thread costs
  const size_t threads =
      std::clamp<size_t>(blocks / kBlocksPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Part> parts(threads);
  {
    std::vector<std::thread> workers;
    const size_t per = (blocks + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
      const size_t from = std::min(blocks, t * per), to = std::min(blocks, (t + 1) * per);
      try {
        workers.emplace_back(run, from, to, std::ref(parts[t]));
      } catch (const std::system_error&) {
        run(from, to, parts[t]);  // no thread to be had: this one does the part
      }
    }
    run(0, std::min(blocks, per), parts[0]);
    for (auto& w : workers) w.join();
  }

  MatrixScan out;
  std::vector<Ranked> best;
  bool any = false;
  Ranked first{0.0f, 0};
  for (auto& p : parts) {
    out.total += p.total;
    if (p.any && (!any || before(p.best, first))) first = p.best;
    any = any || p.any;
    best.insert(best.end(), p.heap.begin(), p.heap.end());
  }
  if (any) out.best_score = first.score;
  std::sort(best.begin(), best.end(), before);
  if (best.size() > keep) best.resize(keep);
  out.best.reserve(best.size());
  for (const auto& b : best) {
    const Row& row = all[b.row];
    out.best.push_back({b.score, row.chunk_id, row.chunk_index, std::string(id_of(files[row.slot]))});
  }
  return out;
}

}  // namespace db::detail
