/*
 * Keeps the note_sources table, which ties each original to the note made from it: records are
 * written whole, looked up by original or by note, listed and forgotten. Each method holds the
 * Lock for its one statement and refuses a poisoned one. Full records are read through
 * read_source, and a lookup that finds nothing gives an empty optional instead of an error.
 */
#include "db/database.h"
#include "db/statement.h"

#include <sqlite3.h>

namespace db {

using detail::column_type_error;
using detail::Statement;

namespace {

// read_source reads by these positions. The text ends at the table name so that callers can append
// WHERE or ORDER BY.
constexpr const char* kSourceSelect =
    "SELECT original_path, original_size, original_mtime_ns, note_path, note_size, note_sha256, made_with, "
    "original_ctime_ns, original_inode, written_noise FROM note_sources";

util::Result<NoteSource> read_source(const Statement& st) {
  // Types are tested before any value is read, because SQLite converts on request: the text 'abc'
  // read as an integer would pass for a size of 0.
  for (int i : {1, 2, 4, 7, 8})
    if (st.column_type(i) != SQLITE_INTEGER) return column_type_error(st, i);
  for (int i : {0, 3, 5, 6})
    if (st.column_type(i) != SQLITE_TEXT) return column_type_error(st, i);
  NoteSource s;
  s.original_path = st.column_text(0);
  s.original_size = st.column_int(1);
  s.original_mtime_ns = st.column_int(2);
  s.note_path = st.column_text(3);
  s.note_size = st.column_int(4);
  s.note_sha256 = st.column_text(5);
  s.made_with = st.column_text(6);
  s.original_ctime_ns = st.column_int(7);
  s.original_inode = st.column_int(8);
  // The one column allowed to be missing: NULL, as in older records, leaves the optional empty and
  // does not fail the read.
  if (st.column_type(9) == SQLITE_TEXT) s.written_noise = st.column_text(9);
  return s;
}

}  // namespace

util::Status Database::remember_note_source(const NoteSource& source) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  // REPLACE removes the old row and inserts a new one, so a column left out of this list would
  // fall to its default instead of keeping its earlier value.
  Statement st(conn_,
               "INSERT OR REPLACE INTO note_sources(original_path, original_size, original_mtime_ns, note_path, "
               "note_size, note_sha256, made_with, original_ctime_ns, original_inode, written_noise) "
               "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st.prepared()) return st.error();
  st.bind(1, source.original_path);
  st.bind(2, source.original_size);
  st.bind(3, source.original_mtime_ns);
  st.bind(4, source.note_path);
  st.bind(5, source.note_size);
  st.bind(6, source.note_sha256);
  st.bind(7, source.made_with);
  st.bind(8, source.original_ctime_ns);
  st.bind(9, source.original_inode);
  st.bind(10, source.written_noise);
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

util::Result<std::optional<NoteSource>> Database::note_source(const std::string& original_path) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, std::string(kSourceSelect) + " WHERE original_path = ?1");
  if (!st.prepared()) return st.error();
  st.bind(1, original_path);
  const int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<NoteSource>();
  if (rc != SQLITE_ROW) return st.error();
  auto source = read_source(st);
  if (!source) return std::move(source).take_error();
  return std::optional<NoteSource>(std::move(*source));
}

util::Result<std::vector<NoteSource>> Database::all_note_sources() {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, std::string(kSourceSelect) + " ORDER BY original_path");
  if (!st.prepared()) return st.error();
  std::vector<NoteSource> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto source = read_source(st);
    // A single record of the wrong type fails the whole list; no partial list is returned.
    if (!source) return std::move(source).take_error();
    out.push_back(std::move(*source));
  }
  if (rc != SQLITE_DONE) return st.error();
  return out;
}

util::Status Database::forget_note_source(const std::string& original_path) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "DELETE FROM note_sources WHERE original_path = ?1");
  if (!st.prepared()) return st.error();
  st.bind(1, original_path);
  // Forgetting a path that has no record succeeds too, since a DELETE without a match ends in
  // SQLITE_DONE.
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

util::Result<std::optional<std::string>> Database::note_original(const std::string& note_path) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  // The key is the original, so two records may name the same note. The order makes the choice
  // steady: of a.pdf and b.pdf, a.pdf is given each time.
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
