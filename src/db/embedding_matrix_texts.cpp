/*
 * Keeps a slot for each distinct file id that chunk rows refer to, with its id and path as texts
 * in the bytes segment. slot_for finds a slot through slot_of_ or appends one, and refresh_slot
 * fills it from the files table. Texts are only appended here; a replaced path is counted in
 * bytes_garbage.
 */
#include "db/embedding_matrix.h"

#include "db/matrix_columns.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace db::detail {

using namespace matrix_columns;

// The file ids and paths the rows join, kept as texts in the bytes segment.

void EmbeddingMatrix::index_slots() {
  // slot_of_ follows one epoch of the copy. A new epoch rebuilds it from slot 0; otherwise only
  // slots past slot_of_count_ are added.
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
    // SQLite never holds a blob equal to a text, even with the same bytes, so a blob id bound as
    // text would find no row.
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
  // Makes classify_slots test the path against the roots again, even when it is unchanged.
  s.gen += 1;
  return {};
}

util::Result<uint32_t> EmbeddingMatrix::slot_for(sqlite3* conn, int type, std::string_view id) {
  index_slots();
  std::string key = join_key(type, id);
  if (auto it = slot_of_.find(key); it != slot_of_.end()) return it->second;
  const auto slot = static_cast<uint32_t>(head().slots);
  // Room for the slot and the id's bytes come first; the slot count rises only after both, so
  // running out of room adds no half-made slot.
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

}  // namespace db::detail
