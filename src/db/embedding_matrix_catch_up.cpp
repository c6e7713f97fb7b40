#include "db/embedding_matrix.h"

#include "db/matrix_columns.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>
#include <vector>

namespace db::detail {

using namespace matrix_columns;

ptrdiff_t EmbeddingMatrix::find_row(int64_t chunk_id) {
  Row* first = rows();
  Row* last = first + head().rows;
  Row* it = std::lower_bound(first, last, chunk_id, [](const Row& r, int64_t id) { return r.chunk_id < id; });
  if (it == last || it->chunk_id != chunk_id) return -1;
  return it - first;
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

// Hands the staged run to a helper thread to write, once the oldest run in flight is written, and stages
// anew.
void EmbeddingMatrix::write_staged() {
  if (staged_first_ == SIZE_MAX) return;
  PendingWrite& slot = pending_[runs_begun_++ % kRunsInFlight];
  settle(slot);
  const uint64_t offset = head().offset[VectorStore::kVectors] + staged_first_ * kBlockBytes;
  const size_t bytes = staged_blocks_ * kBlockBytes;
  staged_first_ = SIZE_MAX;
  staged_blocks_ = 0;
  std::swap(staging_, slot.run);  // the settled run's buffer is staged into next
  slot.offset = offset;
  slot.bytes = bytes;
  VectorStore* store = store_.get();
  const float* run = slot.run.get();
  try {
    slot.written = std::async(std::launch::async, [=] { return store->write_file(offset, run, bytes); });
  } catch (const std::system_error&) {  // no thread to spare: written here
    std::promise<bool> done;
    done.set_value(store->write_file(offset, run, bytes));
    slot.written = done.get_future();
  }
}

// Waits for one run. A private store takes it in memory; a shared file that took it not fails the whole
// write (the copy then goes private).
void EmbeddingMatrix::settle(PendingWrite& write) {
  if (!write.written.valid()) return;
  if (write.written.get()) return;
  if (store_->shared()) {
    write_failed_ = true;
  } else {
    std::memcpy(reinterpret_cast<std::byte*>(&head()) + write.offset, write.run.get(), write.bytes);
  }
}

// Waits for every run in flight, the oldest first.
void EmbeddingMatrix::finish_write() {
  for (size_t i = 0; i < kRunsInFlight; ++i) settle(pending_[(runs_begun_ + i) % kRunsInFlight]);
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
  auto max_id = single_int(conn, (std::string("SELECT ") + kHighestChunkId).c_str());
  if (!max_id) return std::move(max_id).take_error();
  if (*max_id < head().max_id) {  // the id sequence went back: this is not the database the copy knew
    reload = true;
    return {};
  }
  if (*max_id > head().max_id) {
    Statement fresh(conn, std::string(kChunkColumns) + "WHERE id > ?1 AND id <= ?2 AND embedding IS NOT NULL ORDER BY id");
    if (!fresh.prepared()) return fresh.error();
    fresh.bind(1, head().max_id);
    fresh.bind(2, *max_id);
    finish_write();  // of a catch-up that stopped midway
    staged_first_ = SIZE_MAX;
    // What was changed in place so far goes into the file first: the new runs are written straight
    // into it, and the view must show them.
    if (!store_->flush()) {
      store_failed_ = true;
      return util::err("the copy of the vectors cannot be written", util::ErrorKind::full_disk);
    }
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
    if (write_failed_) {
      store_failed_ = true;
      return util::err("the copy of the vectors cannot be written", util::ErrorKind::full_disk);
    }
    staging_.reset();
    for (PendingWrite& write : pending_) write.run.reset();
    head().max_id = *max_id;
  }
  if (head().dead > 1024 && head().dead > head().rows / 8) compact();
  compact_heaps();
  return {};
}

}  // namespace db::detail
