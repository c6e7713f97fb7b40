#include "db/change_log.h"

#include "db/statement.h"

#include <sqlite3.h>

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

}  // namespace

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
