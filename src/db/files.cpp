/*
 * Reads, writes and removes rows of the files table, gives them as VaultFile or JSON, and decides
 * which paths lie within the configured roots. Methods that run SQL hold a Lock and refuse a
 * poisoned one; calls to other methods that take the Lock are made before it is taken or after it
 * is released. Full rows pass through read_file_row, and both prune methods remove through
 * delete_file, which also brings the vector copy up to date. The JSON list is cached in listed_
 * until the database's change stamp moves.
 */
#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "util/folder_walk.h"
#include "util/json.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

namespace db {

namespace fs = std::filesystem;
using detail::column_type_error;
using detail::Statement;

namespace {

// The order is a contract: read_file_row reads by these positions and upsert_file binds ?1 to ?10
// in the same order, so a column added or moved here must change there too.
constexpr const char* kFileColumns =
    "id, path, name, mime, size_bytes, status, error_message, chunk_count, updated_at, created_at";

std::string select_files(const char* tail) { return std::string("SELECT ") + kFileColumns + " FROM files" + tail; }

// Reads the ten file columns in order; a column of another storage type fails the read.
util::Result<VaultFile> read_file_row(const Statement& st) {
  VaultFile f;
  auto text = [&](int i, std::string& out) -> bool {
    if (st.column_type(i) != SQLITE_TEXT) return false;
    out = st.column_text(i);
    return true;
  };
  // NULL succeeds and leaves the optional empty; any other type but text fails the read.
  auto opt_text = [&](int i, std::optional<std::string>& out) -> bool {
    if (st.column_type(i) == SQLITE_NULL) return true;
    if (st.column_type(i) != SQLITE_TEXT) return false;
    out = st.column_text(i);
    return true;
  };
  auto integer = [&](int i, int64_t& out) -> bool {
    if (st.column_type(i) != SQLITE_INTEGER) return false;
    out = st.column_int(i);
    return true;
  };
  if (!text(0, f.id)) return column_type_error(st, 0);
  if (!text(1, f.path)) return column_type_error(st, 1);
  if (!text(2, f.name)) return column_type_error(st, 2);
  if (!opt_text(3, f.mime)) return column_type_error(st, 3);
  if (!integer(4, f.size_bytes)) return column_type_error(st, 4);
  std::string status;
  if (!text(5, status)) return column_type_error(st, 5);
  // A status text outside kStatusTexts fails the read, so a single such row fails the whole of
  // all_files_unfiltered.
  const std::optional<FileStatus> known = file_status_from_text(status);
  if (!known) return util::err("Invalid file status: " + util::json_quote(status));
  f.status = *known;
  if (!opt_text(6, f.error_message)) return column_type_error(st, 6);
  if (!integer(7, f.chunk_count)) return column_type_error(st, 7);
  if (!integer(8, f.updated_at)) return column_type_error(st, 8);
  if (!integer(9, f.created_at)) return column_type_error(st, 9);
  return f;
}

// The caller must hold the Lock until this returns. No matching row is an empty optional, not an
// error, and only the first match is read.
util::Result<std::optional<VaultFile>> query_one(Database::Lock& lock, const std::string& sql,
                                                 const std::string& param) {
  Statement st(lock.conn(), sql);
  if (!st.prepared()) return st.error();
  st.bind(1, param);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<VaultFile>();
  if (rc != SQLITE_ROW) return st.error();
  auto row = read_file_row(st);
  if (!row.ok()) return std::move(row).take_error();
  return std::optional<VaultFile>(std::move(row).value());
}

// The error_code form makes a missing or unreadable path give false instead of throwing. Links are
// followed, so a link to a regular file gives true.
bool is_regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// ---------------------------------------------------------------- status texts

namespace {
// Serves both directions, so what to_text writes for a listed status file_status_from_text reads
// back.
constexpr std::pair<FileStatus, std::string_view> kStatusTexts[] = {{FileStatus::Pending, "pending"},
                                                                    {FileStatus::Processing, "processing"},
                                                                    {FileStatus::Indexed, "indexed"},
                                                                    {FileStatus::Error, "error"}};
}  // namespace

std::string_view to_text(FileStatus status) {
  for (const auto& [value, text] : kStatusTexts)
    if (value == status) return text;
  return "pending";
}

// The match is exact, case included: "Indexed" gives nullopt.
std::optional<FileStatus> file_status_from_text(std::string_view text) {
  for (const auto& [value, name] : kStatusTexts)
    if (name == text) return value;
  return std::nullopt;
}

// ---------------------------------------------------------------- JSON forms

std::string to_json(const VaultFile& f) {
  util::OrderedJson j;
  j["id"] = f.id;
  j["path"] = f.path;
  j["name"] = f.name;
  // An absent value is written as an explicit null, so the key is present in the object either
  // way.
  j["mime"] = f.mime ? util::OrderedJson(*f.mime) : util::OrderedJson(nullptr);
  j["size_bytes"] = f.size_bytes;
  j["status"] = to_text(f.status);
  j["error_message"] = f.error_message ? util::OrderedJson(*f.error_message) : util::OrderedJson(nullptr);
  j["chunk_count"] = f.chunk_count;
  j["updated_at"] = f.updated_at;
  j["created_at"] = f.created_at;
  return util::json_dump(j);
}

std::string to_json(const std::vector<VaultFile>& files) {
  return util::json_array(files, [](const VaultFile& f) { return to_json(f); });
}

// ---------------------------------------------------------------- roots

bool path_under_vault(const std::string& path, const fs::path& root) {
  // Rows keep lossy path texts: the root's text is compared as well as the root itself.
  return util::is_under_lexically(path, util::path_to_text(root)) || util::is_under(path, root);
}

namespace {

// Every root compared by its text first: resolving (two full path resolutions) only when none holds it so.
bool under_any_root(const std::string& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& r) { return util::is_under_lexically(path, util::path_to_text(r)); }) ||
         std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return util::is_under(path, r); });
}

}  // namespace

// Settings that cannot be read give an empty list, the same as no roots. in_indexed_roots and
// list_files take that as no limit, prune_files_outside_indexed_roots as nothing to remove.
std::vector<fs::path> Database::indexed_roots() {
  auto roots = root_settings();
  return roots ? roots->indexed : std::vector<fs::path>{};
}

bool Database::in_indexed_roots(const std::string& path) {
  auto roots = indexed_roots();
  if (roots.empty()) return true;
  return under_any_root(path, roots);
}

// The vault wins over a watch folder that contains it: with watch /w and vault /w/v, /w/a.md gives
// true and /w/v/a.md false. Unreadable settings give false.
bool Database::is_under_watch_root(const fs::path& path) {
  const std::string text = util::path_to_text(path);
  auto roots = root_settings();
  if (!roots) return false;
  bool in_watch =
      std::any_of(roots->watch.begin(), roots->watch.end(), [&](const fs::path& w) { return path_under_vault(text, w); });
  if (!in_watch) return false;
  if (!roots->vault) return true;
  return !path_under_vault(text, fs::path(*roots->vault));
}

// ---------------------------------------------------------------- rows

util::Status Database::upsert_file(const VaultFile& f) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  // On a known id created_at is left out of the update, so the first value stays. indexed_stamp is
  // cleared, so set_indexed_stamp has to come after this call, or has_stamp will not match the
  // row.
  Statement st(conn_, std::string("INSERT INTO files(") + kFileColumns +
                          ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                          "ON CONFLICT(id) DO UPDATE SET path=excluded.path, name=excluded.name, "
                          "mime=excluded.mime, size_bytes=excluded.size_bytes, status=excluded.status, "
                          "error_message=excluded.error_message, chunk_count=excluded.chunk_count, "
                          "updated_at=excluded.updated_at, indexed_stamp=NULL");
  if (!st.prepared()) return st.error();
  st.bind(1, f.id);
  st.bind(2, f.path);
  st.bind(3, f.name);
  st.bind(4, f.mime);
  st.bind(5, f.size_bytes);
  st.bind(6, to_text(f.status));
  st.bind(7, f.error_message);
  st.bind(8, f.chunk_count);
  st.bind(9, f.updated_at);
  // A created_at of 0 or less counts as unset: with updated_at 1700 the new row gets 1700 for
  // both.
  st.bind(10, f.created_at > 0 ? f.created_at : f.updated_at);
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

// An unknown id changes no row and still succeeds, since an UPDATE without a match also ends in
// SQLITE_DONE.
util::Status Database::set_indexed_stamp(const std::string& id, const std::string& stamp) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "UPDATE files SET indexed_stamp = ?1 WHERE id = ?2");
  if (!st.prepared()) return st.error();
  st.bind(1, stamp);
  st.bind(2, id);
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

// One match among the stamps is enough, so a caller can accept several; an empty list never
// matches.
util::Result<bool> Database::is_indexed_as(const std::string& path, const std::vector<std::string>& stamps) {
  return has_stamp(path, FileStatus::Indexed, stamps);
}

util::Result<bool> Database::failed_as(const std::string& path, const std::string& stamp) {
  return has_stamp(path, FileStatus::Error, {stamp});
}

// Both the status and the stamp must match. A path without a row, another status or a stamp that
// is not text gives false; only a failing statement or a poisoned lock gives an error.
util::Result<bool> Database::has_stamp(const std::string& path, FileStatus status,
                                       const std::vector<std::string>& stamps) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, *statements_, "SELECT status, indexed_stamp FROM files WHERE path = ?1");
  if (!st.prepared()) return st.error();
  st.bind(1, path);
  const int rc = st.step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return st.error();
  if (st.column_type(0) != SQLITE_TEXT || st.column_text(0) != to_text(status)) return false;
  if (st.column_type(1) != SQLITE_TEXT) return false;
  const std::string stamp = st.column_text(1);
  return std::find(stamps.begin(), stamps.end(), stamp) != stamps.end();
}

util::Result<std::optional<VaultFile>> Database::get_file(const std::string& id) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  return query_one(lock, select_files(" WHERE id = ?1"), id);
}

util::Result<std::optional<VaultFile>> Database::get_file_by_path(const std::string& path) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  return query_one(lock, select_files(" WHERE path = ?1"), path);
}

util::Result<std::vector<VaultFile>> Database::all_files_unfiltered() {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, select_files(" ORDER BY created_at DESC, name"));
  if (!st.prepared()) return st.error();
  std::vector<VaultFile> files;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto row = read_file_row(st);
    if (!row.ok()) return std::move(row).take_error();
    files.push_back(std::move(row).value());
  }
  // The loop ends on any result other than a row. Only SQLITE_DONE means the list is complete;
  // without this test a read broken off halfway would pass for a shorter list.
  if (rc != SQLITE_DONE) return st.error();
  return files;
}

// The Lock inside all_files_unfiltered is released before the paths are compared, so resolving
// them against the roots does not hold it.
util::Result<std::vector<VaultFile>> Database::list_files() {
  auto all = all_files_unfiltered();
  if (!all.ok()) return all;
  auto roots = indexed_roots();
  if (roots.empty()) return all;
  std::vector<VaultFile> kept;
  for (auto& f : all.value()) {
    if (under_any_root(f.path, roots)) kept.push_back(std::move(f));
  }
  return kept;
}

// Works in three steps: compare the stamp under a Lock, build the text without it because
// list_files takes its own, then store the result under a new Lock. The text is shared by pointer,
// so a caller's list stays whole when a later call replaces the cached one.
util::Result<FileListJson> Database::list_files_json() {
  detail::ChangeStamp before;
  {
    Lock lock(*this);
    if (lock.poisoned()) return util::err(kPoisonedLock);
    auto stamp = detail::change_stamp(conn_);
    if (!stamp) return std::move(stamp).take_error();
    if (listed_.json.text && *stamp == detail::ChangeStamp{listed_.version, listed_.changes}) return listed_.json;
    before = *stamp;
  }
  auto files = list_files();
  if (!files) return std::move(files).take_error();
  FileListJson json{std::make_shared<const std::string>(to_json(*files))};
  Lock lock(*this);
  // Stamped with the state seen before the read: a change meanwhile makes the next call build again.
  listed_.version = before.version;
  listed_.changes = before.changes;
  listed_.json = json;
  return json;
}

// A file whose new content failed to index keeps none of its old text: the row's count and its chunks agree.
util::Status Database::mark_file_error(const std::string& id, const std::string& message) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  // One write transaction covers both statements, and commit comes last, so an early return on an
  // error never commits the deletion of the chunks alone.
  detail::Transaction tx(conn_, detail::Transaction::Kind::Write);
  if (!tx.status()) return tx.status();
  {
    Statement st(conn_, "DELETE FROM chunks WHERE file_id = ?1");
    if (!st.prepared()) return st.error();
    st.bind(1, id);
    if (st.step() != SQLITE_DONE) return st.error();
  }
  // indexed_stamp is not touched here. For failed_as to recognise this failure later, the stamp of
  // the failed content has to be set with set_indexed_stamp.
  Statement st(conn_, "UPDATE files SET status = ?3, error_message = ?1, chunk_count = 0 WHERE id = ?2");
  if (!st.prepared()) return st.error();
  st.bind(1, message);
  st.bind(2, id);
  st.bind(3, to_text(FileStatus::Error));
  if (st.step() != SQLITE_DONE) return st.error();
  return tx.commit();
}

// Gives the path the row had, or an empty optional if there was none. The path is read first
// because it is gone after the delete; a row that cannot be read stops the call before anything is
// removed.
util::Result<std::optional<std::string>> Database::delete_file(const std::string& id) {
  auto row = get_file(id);
  if (!row.ok()) return std::move(row).take_error();
  {
    Lock lock(*this);
    if (lock.poisoned()) return util::err(kPoisonedLock);
    detail::Transaction tx(conn_, detail::Transaction::Kind::Write);
    if (!tx.status()) return tx.status().error_value();
    // Both deletes run even when get_file found no row, so chunks left under that id go as well.
    for (const char* sql : {"DELETE FROM chunks WHERE file_id = ?1", "DELETE FROM files WHERE id = ?1"}) {
      Statement st(conn_, sql);
      if (!st.prepared()) return st.error();
      st.bind(1, id);
      if (st.step() != SQLITE_DONE) return st.error();
    }
    if (auto done = tx.commit(); !done) return std::move(done).take_error();
    // Called after the commit, so the copy follows deletions that are final, and still under the
    // Lock, so no other holder comes in between.
    matrix_->follow(conn_);
  }
  if (!row.value()) return std::optional<std::string>();
  return std::optional<std::string>(row.value()->path);
}

util::Result<size_t> Database::prune_missing_files() {
  // The rows inside the roots (as list_files gives them), read for their id and path only: every start reads them all.
  const std::shared_ptr<const util::RootSet> roots = root_set();
  // Collected first and deleted later: delete_file takes the Lock itself and changes the very
  // table this query walks.
  std::vector<std::pair<std::string, std::string>> files;
  {
    Lock lock(*this);
    if (lock.poisoned()) return util::err(kPoisonedLock);
    Statement st(conn_, "SELECT id, path FROM files");
    if (!st.prepared()) return st.error();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      // Rows whose id or path is not text are passed over here, where read_file_row would fail the
      // whole list.
      if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) continue;
      std::string path = st.column_text(1);
      if (!roots->empty() && !under_any_root(path, roots->given())) continue;
      files.emplace_back(st.column_text(0), std::move(path));
    }
    if (rc != SQLITE_DONE) return st.error();
  }
  // A row whose path now leads through a link is as gone as a missing file: out of the roots, or to a file
  // that is indexed under its own path (a row under a link's path would never hear of its changes).
  size_t removed = 0;
  for (const auto& [id, path] : files) {
    // is_regular_file_at follows links, so it alone would keep a row whose path leads elsewhere;
    // is_own_path settles that when roots are set. Without roots, being a regular file is enough.
    if (is_regular_file_at(fs::path(path)) && (roots->empty() || roots->is_own_path(fs::path(path)))) continue;
    auto del = delete_file(id);
    // Each deletion commits by itself, so an error here leaves the earlier ones done, though their
    // count is not returned.
    if (!del.ok()) return std::move(del).take_error();
    ++removed;
  }
  return removed;
}

util::Result<size_t> Database::prune_files_outside_indexed_roots() {
  auto roots = indexed_roots();
  // Needed before the loop: under_any_root is false for each path when the list is empty, so
  // without this return every file would be deleted.
  if (roots.empty()) return size_t{0};
  auto files = all_files_unfiltered();
  if (!files.ok()) return std::move(files).take_error();
  size_t removed = 0;
  for (const auto& f : files.value()) {
    if (under_any_root(f.path, roots)) continue;
    auto del = delete_file(f.id);
    if (!del.ok()) return std::move(del).take_error();
    ++removed;
  }
  return removed;
}

// Only the path and name change. The id, the chunks and indexed_stamp stay, so is_indexed_as finds
// the same stamp under the new path and a moved file need not count as new.
util::Status Database::set_file_path(const std::string& id, const std::string& path, const std::string& name) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  Statement st(conn_, "UPDATE files SET path = ?1, name = ?2 WHERE id = ?3");
  if (!st.prepared()) return st.error();
  st.bind(1, path);
  st.bind(2, name);
  st.bind(3, id);
  if (st.step() != SQLITE_DONE) return st.error();
  return {};
}

}  // namespace db
