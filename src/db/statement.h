// Prepared-statement helper for the db module's own methods (not part of its public interface).
#pragma once

#include "util/result.h"
#include "util/system_error.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db::detail {

// What an engine failure means for callers that decide on it: a busy database is worth retrying, a full
// one once space returns.
inline util::ErrorKind engine_kind(sqlite3* conn) {
  switch (sqlite3_errcode(conn) & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return util::ErrorKind::busy;
    case SQLITE_FULL: return util::ErrorKind::full_disk;
    case SQLITE_IOERR: return util::errno_kind(sqlite3_system_errno(conn));
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return util::ErrorKind::damaged;
    case SQLITE_INTERRUPT: return util::ErrorKind::cancelled;
    default: return util::ErrorKind::other;
  }
}

// What a write to a database that a newer version wrote answers (such a database is opened query-only).
inline constexpr const char* kNewerVersionText =
    "This vault was saved by a newer version of Lirvex: this version only reads it and changes nothing in it. "
    "Update Lirvex to change it.";

inline bool query_only(sqlite3* conn) {
  sqlite3_stmt* st = nullptr;
  bool on = false;
  if (sqlite3_prepare_v2(conn, "PRAGMA query_only", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    on = sqlite3_column_int(st, 0) != 0;
  sqlite3_finalize(st);
  return on;
}

inline util::Error engine_error(sqlite3* conn) {
  if ((sqlite3_errcode(conn) & 0xFF) == SQLITE_READONLY && query_only(conn)) {
    return util::err(kNewerVersionText, util::ErrorKind::refused);
  }
  return util::err(sqlite3_errmsg(conn), engine_kind(conn));
}

// Statements kept prepared for the life of a connection: the ones that run for every file of a start, whose
// parsing would cost more than their work. Used under the handle's lock, one Statement at a time each.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() {
    for (auto& kept : kept_) sqlite3_finalize(kept.second);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Null when it cannot be prepared (the connection's error says why).
  sqlite3_stmt* get(sqlite3* conn, std::string_view sql) {
    for (auto& kept : kept_)
      if (kept.first == sql) return kept.second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    kept_.emplace_back(std::string(sql), stmt);
    return stmt;
  }

 private:
  std::vector<std::pair<std::string, sqlite3_stmt*>> kept_;
};

class Statement {
 public:
  Statement(sqlite3* conn, std::string_view sql) : conn_(conn) {
    rc_ = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  // One of the cache's statements, reset and unbound again when this goes.
  Statement(sqlite3* conn, StatementCache& cache, std::string_view sql) : conn_(conn), kept_(true) {
    stmt_ = cache.get(conn, sql);
    rc_ = stmt_ ? SQLITE_OK : SQLITE_ERROR;
  }
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  util::Error error() const { return engine_error(conn_); }

  void bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, const std::string& text) { bind(i, std::string_view(text)); }
  void bind(int i, const char* text) { bind(i, std::string_view(text)); }
  void bind(int i, const std::optional<std::string>& text) {
    if (text) bind(i, std::string_view(*text));
    else sqlite3_bind_null(stmt_, i);
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind_blob(int i, std::string_view bytes) {
    if (bytes.empty()) sqlite3_bind_null(stmt_, i);
    else sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  void bind_null(int i) { sqlite3_bind_null(stmt_, i); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::string column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
  bool kept_ = false;
};

// A text column without a copy; valid until the statement moves on.
inline std::string_view column_view(const Statement& st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st.raw(), i))) : std::string_view();
}

inline const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The read error for a column holding another storage type than the reader expects.
inline util::Error column_type_error(int type, int index, std::string_view name) {
  return util::err(std::string("Invalid column type ") + storage_type_name(type) + " at index: " +
                   std::to_string(index) + ", name: " + std::string(name));
}
inline util::Error column_type_error(const Statement& st, int i) {
  return column_type_error(st.column_type(i), i, sqlite3_column_name(st.raw(), i));
}

// Runs a statement without rows; returns the engine's error text on failure.
inline util::Status exec(sqlite3* conn, std::string_view sql) {
  Statement st(conn, sql);
  if (!st.prepared()) return st.error();
  int rc = st.step();
  while (rc == SQLITE_ROW) rc = st.step();
  if (rc != SQLITE_DONE) return st.error();
  return {};
}

// What tells a connection that the database may have changed: commits by other connections (the
// data_version pragma) and its own row changes.
struct ChangeStamp {
  int64_t version = -1;
  int64_t changes = -1;
  bool operator==(const ChangeStamp&) const = default;
};
inline util::Result<ChangeStamp> change_stamp(sqlite3* conn) {
  Statement st(conn, "PRAGMA data_version");
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return ChangeStamp{st.column_int(0), sqlite3_total_changes64(conn)};
}

}  // namespace db::detail
