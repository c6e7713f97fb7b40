#include "db/change_log.h"

#include "db/statement.h"

#include <sqlite3.h>

#include <string>

namespace db::detail {

namespace {

// Every chunk delete or update, a chunk insert below the highest id, and every change of a file's id,
// name or path leaves its id here; the newest kLogWindow entries are kept.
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

// The count of live rows, kept by triggers: counting them at each check would read the whole table.
constexpr const char* kSearchChecks = R"sql(
CREATE TABLE IF NOT EXISTS search_lineage(seq INTEGER PRIMARY KEY, mark BLOB NOT NULL);
CREATE TRIGGER IF NOT EXISTS search_rows_insert AFTER INSERT ON chunks
  WHEN new.embedding IS NOT NULL AND typeof(new.file_id) IN ('text', 'blob') BEGIN
  UPDATE search_copy SET rows = rows + 1;
END;
CREATE TRIGGER IF NOT EXISTS search_rows_delete AFTER DELETE ON chunks
  WHEN old.embedding IS NOT NULL AND typeof(old.file_id) IN ('text', 'blob') BEGIN
  UPDATE search_copy SET rows = rows - 1;
END;
CREATE TRIGGER IF NOT EXISTS search_rows_update AFTER UPDATE OF embedding, file_id ON chunks BEGIN
  UPDATE search_copy SET rows = rows - (old.embedding IS NOT NULL AND typeof(old.file_id) IN ('text', 'blob'))
                                     + (new.embedding IS NOT NULL AND typeof(new.file_id) IN ('text', 'blob'));
END;
)sql";

// The mark goes into the log (so a copy that saw any of this connection's writes has passed it) and into
// search_lineage, which is never trimmed, at the log entry's place.
constexpr const char* kMarkBody =
    "WHEN (SELECT moved FROM search_session) = 0 BEGIN "
    "UPDATE search_session SET moved = 1; "
    "INSERT INTO search_changes(chunk_id, file_id) VALUES (NULL, NULL); "
    "INSERT INTO search_lineage(seq, mark) VALUES ((SELECT max(seq) FROM search_changes), randomblob(16)); "
    "END;";

}  // namespace

util::Status install_search_checks(sqlite3* conn) {
  Statement has_rows(conn, "SELECT count(*) FROM pragma_table_info('search_copy') WHERE name = 'rows'");
  if (!has_rows.prepared()) return has_rows.error();
  if (has_rows.step() != SQLITE_ROW) return has_rows.error();
  if (has_rows.column_int(0) == 0) {
    if (auto added = exec(conn, "ALTER TABLE search_copy ADD COLUMN rows INTEGER NOT NULL DEFAULT 0"); !added) return added;
  }
  if (sqlite3_exec(conn, kSearchChecks, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(conn);
  return exec(conn, std::string("UPDATE search_copy SET rows = (SELECT count(*) FROM chunks WHERE ") + kCopyRowsWhere + ")");
}

void mark_session_writes(sqlite3* conn) {
  // A database whose schema was left for the next writer has no table for the marks.
  if (Statement probe(conn, "SELECT 1 FROM search_lineage LIMIT 0"); !probe.prepared()) return;
  std::string sql =
      "CREATE TEMP TABLE IF NOT EXISTS search_session(moved INTEGER NOT NULL);"
      "INSERT INTO search_session SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM search_session);";
  const char* const events[][2] = {{"chunk_insert", "INSERT ON main.chunks"}, {"chunk_update", "UPDATE ON main.chunks"},
                                   {"chunk_delete", "DELETE ON main.chunks"}, {"file_insert", "INSERT ON main.files"},
                                   {"file_update", "UPDATE ON main.files"},   {"file_delete", "DELETE ON main.files"}};
  for (const auto& e : events)
    sql += std::string("CREATE TEMP TRIGGER IF NOT EXISTS search_session_") + e[0] + " BEFORE " + e[1] + " " + kMarkBody;
  (void)sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
}

util::Status install_change_log(sqlite3* conn) {
  static_assert(kLogWindow == 16384, "the trim trigger keeps the same window");
  if (sqlite3_exec(conn, kChangeLog, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(conn);
  Statement count(conn, "SELECT count(*) FROM search_copy");
  if (!count.prepared()) return count.error();
  if (count.step() != SQLITE_ROW) return count.error();
  if (count.column_int(0) == 0) return exec(conn, "INSERT INTO search_copy(token) VALUES (randomblob(16))");
  return {};
}

}  // namespace db::detail
