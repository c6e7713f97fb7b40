#include "db/database.h"
#include "db/statement.h"

#include <sqlite3.h>

namespace db {

using detail::column_type_error;
using detail::Statement;

util::Status Database::remember_note_source(const NoteSource& source) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_,
               "INSERT OR REPLACE INTO note_sources(original_path, original_size, original_mtime_ns, note_path, "
               "note_size, note_sha256, made_with) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st.prepared()) return st.error();
  st.bind(1, source.original_path);
  st.bind(2, source.original_size);
  st.bind(3, source.original_mtime_ns);
  st.bind(4, source.note_path);
  st.bind(5, source.note_size);
  st.bind(6, source.note_sha256);
  st.bind(7, source.made_with);
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

util::Result<std::optional<NoteSource>> Database::note_source(const std::string& original_path) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_,
               "SELECT original_size, original_mtime_ns, note_path, note_size, note_sha256, made_with "
               "FROM note_sources WHERE original_path = ?1");
  if (!st.prepared()) return st.error();
  st.bind(1, original_path);
  const int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<NoteSource>();
  if (rc != SQLITE_ROW) return st.error();
  for (int i : {0, 1, 3})
    if (st.column_type(i) != SQLITE_INTEGER) return column_type_error(st, i);
  for (int i : {2, 4, 5})
    if (st.column_type(i) != SQLITE_TEXT) return column_type_error(st, i);
  NoteSource s;
  s.original_path = original_path;
  s.original_size = st.column_int(0);
  s.original_mtime_ns = st.column_int(1);
  s.note_path = st.column_text(2);
  s.note_size = st.column_int(3);
  s.note_sha256 = st.column_text(4);
  s.made_with = st.column_text(5);
  return std::optional<NoteSource>(std::move(s));
}

util::Status Database::forget_note_source(const std::string& original_path) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "DELETE FROM note_sources WHERE original_path = ?1");
  if (!st.prepared()) return st.error();
  st.bind(1, original_path);
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

util::Result<std::optional<std::string>> Database::note_original(const std::string& note_path) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "SELECT original_path FROM note_sources WHERE note_path = ?1 ORDER BY original_path LIMIT 1");
  if (!st.prepared()) return st.error();
  st.bind(1, note_path);
  const int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return st.error();
  if (st.column_type(0) != SQLITE_TEXT) return column_type_error(st, 0);
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace db
