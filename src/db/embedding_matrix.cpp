#include "db/embedding_matrix.h"

#include "db/database.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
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
  return {};
}

EmbeddingMatrix::~EmbeddingMatrix() { std::free(values_); }

void EmbeddingMatrix::clear() {
  std::free(values_);
  values_ = nullptr;
  capacity_blocks_ = 0;
  rows_ = {};
  dead_ = faulty_ = 0;
  aside_.clear();
  slots_.clear();
  slot_of_.clear();
  roots_.clear();
  loaded_ = false;
  last_seq_ = max_id_ = 0;
}

bool EmbeddingMatrix::grow(size_t rows) {
  const size_t blocks = (rows + kBlock - 1) / kBlock;
  if (blocks <= capacity_blocks_) return true;
  // An eighth more each time: the matrix stays near the vectors' own size, and glibc moves large blocks
  // by remapping pages rather than copying them.
  const size_t want = std::max(blocks, capacity_blocks_ + capacity_blocks_ / 8 + 16);
  void* p = std::realloc(values_, want * kBlockFloats * sizeof(float));
  if (!p) return false;
  values_ = static_cast<float*>(p);
  capacity_blocks_ = want;
  return true;
}

ptrdiff_t EmbeddingMatrix::find_row(int64_t chunk_id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), chunk_id,
                             [](const Row& r, int64_t id) { return r.chunk_id < id; });
  if (it == rows_.end() || it->chunk_id != chunk_id) return -1;
  return it - rows_.begin();
}

util::Status EmbeddingMatrix::refresh_slot(sqlite3* conn, uint32_t slot) {
  Slot& s = slots_[slot];
  Statement st(conn, "SELECT typeof(name), path FROM files WHERE id = ?1");
  if (!st.prepared()) return st.error();
  if (s.id_type == SQLITE_BLOB) {
    sqlite3_bind_blob(st.raw(), 1, s.id.data(), static_cast<int>(s.id.size()), SQLITE_TRANSIENT);
  } else {
    st.bind(1, s.id);
  }
  const int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return st.error();
  s.exists = rc == SQLITE_ROW;
  s.name_type = s.exists ? storage_type(sqlite3_column_text(st.raw(), 0)) : SQLITE_NULL;
  s.path_type = s.exists ? st.column_type(1) : SQLITE_NULL;
  s.path = s.exists && s.path_type == SQLITE_TEXT ? st.column_text(1) : std::string();
  s.inside_known = false;
  return {};
}

util::Result<uint32_t> EmbeddingMatrix::slot_for(sqlite3* conn, int type, std::string_view bytes) {
  std::string key = join_key(type, bytes);
  if (auto it = slot_of_.find(key); it != slot_of_.end()) return it->second;
  const auto slot = static_cast<uint32_t>(slots_.size());
  Slot s;
  s.id.assign(bytes);
  s.id_type = type;
  slots_.push_back(std::move(s));
  slot_of_.emplace(std::move(key), slot);
  if (auto st = refresh_slot(conn, slot); !st) return std::move(st).take_error();
  return slot;
}

// Fills row r from a statement of kChunkColumns.
util::Status EmbeddingMatrix::put_row(size_t r, void* statement) {
  auto* st = static_cast<sqlite3_stmt*>(statement);
  Row& row = rows_[r];
  if (row.kind != kDead && row.fault_col) --faulty_;
  aside_.erase(row.chunk_id);
  row.chunk_id = sqlite3_column_int64(st, 0);
  row.chunk_index = sqlite3_column_int64(st, 2);

  // The checks a reader of the joined row makes on the chunk's own columns, in column order.
  const int index_type = sqlite3_column_type(st, 2);
  const int content_type = storage_type(sqlite3_column_text(st, 3));
  const int heading_type = storage_type(sqlite3_column_text(st, 4));
  const int embedding_type = sqlite3_column_type(st, 5);
  row.fault_col = 0;
  if (index_type != SQLITE_INTEGER) row.fault_col = 2, row.fault_type = uint8_t(index_type);
  else if (content_type != SQLITE_TEXT) row.fault_col = 3, row.fault_type = uint8_t(content_type);
  else if (heading_type != SQLITE_TEXT && heading_type != SQLITE_NULL) row.fault_col = 4, row.fault_type = uint8_t(heading_type);
  else if (embedding_type != SQLITE_BLOB) row.fault_col = 5, row.fault_type = uint8_t(embedding_type);
  if (row.fault_col) ++faulty_;

  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 5));
  const size_t values = static_cast<size_t>(sqlite3_column_bytes(st, 5)) / 4;
  if (values == kWidth) {
    row.kind = kMatrix;
    float* lane = row_lane(r);
    float ee = 0.0f;
    for (size_t i = 0; i < kWidth; ++i) {
      const float x = from_le(blob + 4 * i);
      lane[i * kBlock] = x;
      ee += x * x;
    }
    row.norm_sq = ee;
  } else {
    row.kind = kAside;
    std::vector<float> v(values);
    for (size_t i = 0; i < values; ++i) v[i] = from_le(blob + 4 * i);
    aside_[row.chunk_id] = std::move(v);
  }
  return {};
}

util::Status EmbeddingMatrix::load(sqlite3* conn) {
  clear();
  auto seq = single_int(conn, "SELECT coalesce(max(seq), 0) FROM search_changes");
  if (!seq) return std::move(seq).take_error();
  auto max_id = single_int(conn, "SELECT coalesce(max(id), 0) FROM chunks");
  if (!max_id) return std::move(max_id).take_error();
  auto count = single_int(conn, "SELECT count(*) FROM chunks");
  if (!count) return std::move(count).take_error();
  if (!grow(static_cast<size_t>(*count))) return util::err("out of memory");
  rows_.reserve(static_cast<size_t>(*count));
  {
    Statement files(conn, "SELECT id, typeof(name), path FROM files");
    if (!files.prepared()) return files.error();
    int rc;
    while ((rc = files.step()) == SQLITE_ROW) {
      const int type = files.column_type(0);
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;  // a NULL id joins nothing
      Slot s;
      s.id.assign(bytes_of(files.raw(), 0));
      s.id_type = type;
      s.exists = true;
      s.name_type = storage_type(sqlite3_column_text(files.raw(), 1));
      s.path_type = files.column_type(2);
      if (s.path_type == SQLITE_TEXT) s.path = files.column_text(2);
      if (slot_of_.emplace(join_key(type, s.id), static_cast<uint32_t>(slots_.size())).second)
        slots_.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE) return files.error();
  }
  last_seq_ = *seq;
  loaded_ = true;
  bool reload = false;
  return catch_up(conn, reload);  // every chunk is above max_id_ = 0 now
}

util::Status EmbeddingMatrix::catch_up(sqlite3* conn, bool& reload) {
  // The log first: files, then chunks already known.
  std::vector<int64_t> chunk_ids;
  {
    auto oldest = single_int(conn, "SELECT coalesce(min(seq), 0) FROM search_changes");
    if (!oldest) return std::move(oldest).take_error();
    auto newest = single_int(conn, "SELECT coalesce(max(seq), 0) FROM search_changes");
    if (!newest) return std::move(newest).take_error();
    if (*newest < last_seq_ || (*newest > last_seq_ && *oldest > last_seq_ + 1)) {
      reload = true;  // the log was trimmed past us, or this is another database now
      return {};
    }
    Statement log(conn, "SELECT seq, chunk_id, file_id FROM search_changes WHERE seq > ?1 ORDER BY seq");
    if (!log.prepared()) return log.error();
    log.bind(1, last_seq_);
    int rc;
    while ((rc = log.step()) == SQLITE_ROW) {
      last_seq_ = log.column_int(0);
      if (log.column_type(1) == SQLITE_INTEGER) {
        const int64_t id = log.column_int(1);
        if (id <= max_id_) chunk_ids.push_back(id);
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
      Row& row = rows_[size_t(r)];
      if (!joinable) {
        if (row.kind == kDead) continue;
        if (row.fault_col) --faulty_;
        aside_.erase(row.chunk_id);
        row.kind = kDead;
        ++dead_;
        continue;
      }
      auto slot = slot_for(conn, type, bytes_of(one.raw(), 1));
      if (!slot) return std::move(slot).take_error();
      if (row.kind == kDead) {
        --dead_;
        row.fault_col = 0;
      }
      row.slot = *slot;
      if (auto st = put_row(size_t(r), one.raw()); !st) return st;
    }
  }

  // Chunk ids only grow: new rows come after every known one.
  auto max_id = single_int(conn, "SELECT coalesce(max(id), 0) FROM chunks");
  if (!max_id) return std::move(max_id).take_error();
  if (*max_id > max_id_) {
    Statement fresh(conn, std::string(kChunkColumns) + "WHERE id > ?1 AND id <= ?2 AND embedding IS NOT NULL ORDER BY id");
    if (!fresh.prepared()) return fresh.error();
    fresh.bind(1, max_id_);
    fresh.bind(2, *max_id);
    int rc;
    while ((rc = fresh.step()) == SQLITE_ROW) {
      const int type = fresh.column_type(1);
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;  // joins no file row, ever
      auto slot = slot_for(conn, type, bytes_of(fresh.raw(), 1));
      if (!slot) return std::move(slot).take_error();
      if (!grow(rows_.size() + 1)) return util::err("out of memory");
      rows_.push_back(Row{});
      rows_.back().slot = *slot;
      if (auto st = put_row(rows_.size() - 1, fresh.raw()); !st) return st;
    }
    if (rc != SQLITE_DONE) return fresh.error();
    max_id_ = *max_id;
  }
  if (dead_ > 1024 && dead_ > rows_.size() / 8) compact();
  return {};
}

// Moves the live rows down over the dead ones, keeping their order; a row only ever moves to a lower
// position, whose lane no later row uses, so the copy can run in place.
void EmbeddingMatrix::compact() {
  size_t out = 0;
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (rows_[r].kind == kDead) continue;
    if (out != r) {
      rows_[out] = rows_[r];
      if (rows_[r].kind == kMatrix) {
        const float* from = row_lane(r);
        float* to = row_lane(out);
        for (size_t i = 0; i < kWidth; ++i) to[i * kBlock] = from[i * kBlock];
      }
    }
    ++out;
  }
  rows_.resize(out);
  rows_.shrink_to_fit();
  dead_ = 0;
  const size_t blocks = std::max<size_t>((out + kBlock - 1) / kBlock, 1);
  if (blocks < capacity_blocks_) {
    if (void* p = std::realloc(values_, blocks * kBlockFloats * sizeof(float))) {
      values_ = static_cast<float*>(p);
      capacity_blocks_ = blocks;
    }
  }
}

void EmbeddingMatrix::follow(sqlite3* conn) {
  if (loaded_ && sqlite3_get_autocommit(conn)) (void)sync(conn);
}

util::Status EmbeddingMatrix::sync(sqlite3* conn) {
  auto stamp = change_stamp(conn);
  if (!stamp) return std::move(stamp).take_error();
  return sync(conn, *stamp);
}

util::Status EmbeddingMatrix::sync(sqlite3* conn, const ChangeStamp& before) {
  if (loaded_ && before == stamp_) return {};
  // One read snapshot for the whole catch-up, unless the caller already holds one.
  const bool begin = sqlite3_get_autocommit(conn) != 0;
  if (begin) {
    if (auto st = exec(conn, "BEGIN"); !st) return st;
  }
  util::Status done = [&]() -> util::Status {
    bool reload = !loaded_;
    if (!reload) {
      if (auto st = catch_up(conn, reload); !st) return st;
    }
    if (reload) return load(conn);
    return {};
  }();
  if (begin) (void)exec(conn, "COMMIT");
  if (!done) {
    clear();  // a half-applied catch-up is not to be trusted: the next search loads again
    return done;
  }
  // Commits after `before` that this snapshot saw are applied again next time; applying is idempotent.
  stamp_ = before;
  return {};
}

util::Result<MatrixScan> EmbeddingMatrix::scan(const std::vector<float>& q,
                                               const std::vector<std::filesystem::path>& roots, size_t keep) {
  // Which files count: joined (the row exists) and within the roots. A path found inside stays inside
  // until its row or the roots change; one outside is asked again, as it may come to resolve inside.
  if (roots != roots_) {
    roots_ = roots;
    for (auto& s : slots_) s.inside_known = false;
  }
  std::vector<uint8_t> inside(slots_.size());
  bool faulty_file = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.exists) continue;
    if (s.id_type != SQLITE_TEXT || s.name_type != SQLITE_TEXT || s.path_type != SQLITE_TEXT) faulty_file = true;
    if (!s.inside_known && !roots_.empty())
      s.inside_known = std::any_of(roots_.begin(), roots_.end(),
                                   [&](const std::filesystem::path& r) { return path_under_vault(s.path, r); });
    inside[i] = roots_.empty() || s.inside_known;
  }

  // A joined row that a reader would reject fails the search, as reading it would, wherever it lies.
  if (faulty_ || faulty_file) {
    for (const Row& row : rows_) {
      if (row.kind == kDead) continue;
      const Slot& s = slots_[row.slot];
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
  const size_t blocks = (rows_.size() + kBlock - 1) / kBlock;

  auto run = [&](size_t first_block, size_t end_block, Part& part) {
    float dot[kBlock];
    for (size_t b = first_block; b < end_block; ++b) {
      const size_t r0 = b * kBlock, r1 = std::min(rows_.size(), r0 + kBlock);
      if (n == kWidth) dot_block(values_ + b * kBlockFloats, q.data(), dot);
      for (size_t r = r0; r < r1; ++r) {
        const Row& row = rows_[r];
        if (row.kind == kDead || !inside[row.slot]) continue;
        ++part.total;
        float score = 0.0f;
        if (row.kind == kMatrix) {
          if (n == kWidth) score = cosine_from_sums(dot[r - r0], row.norm_sq, qq);
        } else if (n > 0) {
          const auto& e = aside_.at(row.chunk_id);
          if (e.size() == n) {
            float d = 0.0f, ee = 0.0f;
            for (size_t i = 0; i < n; ++i) d += e[i] * q[i];
            for (float x : e) ee += x * x;
            score = cosine_from_sums(d, ee, qq);
          }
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
    const Row& row = rows_[b.row];
    out.best.push_back({b.score, row.chunk_id, row.chunk_index, slots_[row.slot].id});
  }
  return out;
}

}  // namespace db::detail
