// How the copy of the vectors reads database columns: shared by its loading, catch-up and texts
// (db-internal).
#pragma once

#include "db/statement.h"
#include "util/result.h"

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace db::detail::matrix_columns {

// The chunk columns the copy keeps: the id, then what the join reads of the chunk, with typeof() so that
// the engine need not copy the texts.
inline constexpr const char* kChunkColumns =
    "SELECT id, file_id, chunk_index, typeof(content), typeof(heading_path), embedding FROM chunks ";

// The highest chunk id ever given: ids are never reused, so deleting the newest chunks does not lower it.
inline constexpr const char* kHighestChunkId =
    "max((SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'chunks'), "
    "(SELECT coalesce(max(id), 0) FROM chunks))";

inline int storage_type(const unsigned char* type_name) {
  const std::string_view t(type_name ? reinterpret_cast<const char*>(type_name) : "");
  if (t == "text") return SQLITE_TEXT;
  if (t == "integer") return SQLITE_INTEGER;
  if (t == "real") return SQLITE_FLOAT;
  if (t == "blob") return SQLITE_BLOB;
  return SQLITE_NULL;
}

inline std::string_view bytes_of(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

// A file id as the join compares it: its storage type, then its bytes.
inline std::string join_key(int type, std::string_view bytes) {
  std::string key(1, static_cast<char>(type));
  key.append(bytes);
  return key;
}

inline util::Result<int64_t> single_int(sqlite3* conn, const char* sql) {
  Statement st(conn, sql);
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return st.column_int(0);
}

inline float from_le(const unsigned char* p) {
  uint32_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, 4);
  } else {
    bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  return std::bit_cast<float>(bits);
}

}  // namespace db::detail::matrix_columns
