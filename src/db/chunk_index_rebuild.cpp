#include "db/chunk_index.h"

#include "db/statement.h"
#include "db/transaction.h"
#include "util/log.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace db::detail {

namespace {

// Each change of a chunk row updates the external-content index in the same statement, so the index
// never needs the whole-table rebuild that made storing a file cost time linear in the vault's size.
constexpr const char* kTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS chunks_fts_insert AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_delete AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_update AFTER UPDATE OF id, content ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, content) VALUES ('delete', old.id, old.content);
  INSERT INTO chunks_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";

// The index being filled, and how far: chunk ids up to `through` are in it. Chunk ids only grow, so new
// chunks are always beyond `through` and reach it by a later step; a chunk at or below it that changes or
// goes is taken out (and put back) here.
constexpr const char* kStart = R"sql(
CREATE VIRTUAL TABLE chunks_fts_next USING fts5(content, content='chunks', content_rowid='id', tokenize='porter');
CREATE TABLE chunks_fts_next_done(through INTEGER NOT NULL);
INSERT INTO chunks_fts_next_done(through) VALUES (0);
CREATE TRIGGER chunk_index_next_delete AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts_next(chunks_fts_next, rowid, content)
    SELECT 'delete', old.id, old.content WHERE old.id <= (SELECT through FROM chunks_fts_next_done);
END;
CREATE TRIGGER chunk_index_next_update AFTER UPDATE OF id, content ON chunks BEGIN
  INSERT INTO chunks_fts_next(chunks_fts_next, rowid, content)
    SELECT 'delete', old.id, old.content WHERE old.id <= (SELECT through FROM chunks_fts_next_done);
  INSERT INTO chunks_fts_next(rowid, content)
    SELECT new.id, new.content WHERE new.id <= (SELECT through FROM chunks_fts_next_done);
END;
)sql";

// The filled index takes the place of the old one, which stays under another name until it is emptied.
constexpr const char* kSwap = R"sql(
DROP TRIGGER chunk_index_next_delete;
DROP TRIGGER chunk_index_next_update;
DROP TABLE chunks_fts_next_done;
ALTER TABLE chunks_fts RENAME TO chunks_fts_old;
ALTER TABLE chunks_fts_next RENAME TO chunks_fts;
)sql";

util::Result<bool> has_table(sqlite3* conn, const char* name) {
  Statement st(conn, "SELECT count(*) FROM sqlite_master WHERE name = ?1");
  if (!st.prepared()) return st.error();
  st.bind(1, name);
  if (st.step() != SQLITE_ROW) return st.error();
  return st.column_int(0) > 0;
}

util::Status run_script(sqlite3* conn, const char* sql) {
  if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(conn);
  return {};
}

// Deletes up to `rows` rows of one of the old index's tables, above `keep` (the index's own records of its
// structure, which dropping it reads); the number deleted.
util::Result<int64_t> empty_some(sqlite3* conn, const std::string& table, int64_t keep, size_t rows) {
  Statement st(conn, "DELETE FROM " + table + " WHERE rowid IN (SELECT rowid FROM " + table + " WHERE rowid > " +
                         std::to_string(keep) + " LIMIT ?1)");
  if (!st.prepared()) return st.error();
  st.bind(1, static_cast<int64_t>(rows));
  if (st.step() != SQLITE_DONE) return st.error();
  return static_cast<int64_t>(sqlite3_changes64(conn));
}

// The old index's big tables emptied a step at a time, then dropped (what is left of it is small).
util::Result<bool> drop_old_index_step(sqlite3* conn, size_t rows) {
  int64_t deleted = 0;
  for (const auto& [table, keep] : {std::pair<const char*, int64_t>{"chunks_fts_old_data", 10},
                                     std::pair<const char*, int64_t>{"chunks_fts_old_docsize", 0}}) {
    auto some = empty_some(conn, table, keep, rows);
    if (!some) return std::move(some).take_error();
    deleted += *some;
  }
  if (deleted > 0) return false;
  if (auto dropped = exec(conn, "DROP TABLE chunks_fts_old"); !dropped) return std::move(dropped).take_error();
  return true;
}

// Indexes the next `rows` chunks beyond the recorded progress; false when there were none left.
util::Result<bool> fill_step(sqlite3* conn, size_t rows) {
  Statement done(conn, "SELECT through FROM chunks_fts_next_done");
  if (!done.prepared()) return done.error();
  if (done.step() != SQLITE_ROW) return done.error();
  const int64_t through = done.column_int(0);
  Statement last(conn, "SELECT max(id) FROM (SELECT id FROM chunks WHERE id > ?1 ORDER BY id LIMIT ?2)");
  if (!last.prepared()) return last.error();
  last.bind(1, through);
  last.bind(2, static_cast<int64_t>(rows));
  if (last.step() != SQLITE_ROW) return last.error();
  if (last.column_type(0) == SQLITE_NULL) return false;
  const int64_t upto = last.column_int(0);
  Statement fill(conn, "INSERT INTO chunks_fts_next(rowid, content) SELECT id, content FROM chunks "
                       "WHERE id > ?1 AND id <= ?2");
  if (!fill.prepared()) return fill.error();
  fill.bind(1, through);
  fill.bind(2, upto);
  if (fill.step() != SQLITE_DONE) return fill.error();
  Statement record(conn, "UPDATE chunks_fts_next_done SET through = ?1");
  if (!record.prepared()) return record.error();
  record.bind(1, upto);
  if (record.step() != SQLITE_DONE) return record.error();
  return true;
}

}  // namespace

util::Result<bool> chunk_index_work_left(sqlite3* conn) {
  auto present = chunk_index_triggers_present(conn);
  if (!present) return std::move(present).take_error();
  if (!*present) return true;
  return has_table(conn, "chunks_fts_old");
}

util::Result<bool> chunk_index_rebuild_step(sqlite3* conn, size_t rows) {
  rows = std::max<size_t>(rows, 1);
  Transaction tx(conn, Transaction::Kind::Write);
  if (!tx.status()) return std::move(util::Status(tx.status())).take_error();
  // Read inside the write transaction: another connection may have taken steps of its own.
  auto present = chunk_index_triggers_present(conn);
  if (!present) return std::move(present).take_error();
  util::Result<bool> finished = false;
  if (*present) {
    auto old = has_table(conn, "chunks_fts_old");
    if (!old) return std::move(old).take_error();
    if (!*old) return true;
    finished = drop_old_index_step(conn, rows);
  } else {
    auto started = has_table(conn, "chunks_fts_next_done");
    if (!started) return std::move(started).take_error();
    if (!*started) {
      if (auto st = run_script(conn, kStart); !st) return std::move(st).take_error();
    } else {
      auto filled = fill_step(conn, rows);
      if (!filled) return std::move(filled).take_error();
      if (!*filled) {
        if (auto st = run_script(conn, kSwap); !st) return std::move(st).take_error();
        if (auto st = run_script(conn, kTriggers); !st) return std::move(st).take_error();
      }
    }
  }
  if (!finished) return finished;
  if (auto committed = tx.commit(); !committed) return std::move(committed).take_error();
  return finished;
}

util::Status keep_chunk_index_in_step(sqlite3* conn) {
  for (;;) {
    auto step = chunk_index_rebuild_step(conn, 10000);
    if (!step) return std::move(step).take_error();
    if (*step) return {};
  }
}

ChunkIndexRebuild::ChunkIndexRebuild(std::string file, size_t rows_per_step, std::chrono::milliseconds busy_timeout)
    : file_(std::move(file)),
      rows_per_step_(rows_per_step),
      busy_timeout_(busy_timeout),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// Waits for another connection's writer as the busy time-out would, but ends the wait at once when the
// handle goes.
int ChunkIndexRebuild::on_busy(void* self, int tries) {
  auto* rebuild = static_cast<ChunkIndexRebuild*>(self);
  constexpr auto kPause = std::chrono::milliseconds(10);
  if (rebuild->stop_.stop_requested() || kPause * tries >= rebuild->busy_timeout_) return 0;
  std::unique_lock lock(rebuild->mutex_);
  rebuild->wake_.wait_for(lock, rebuild->stop_, kPause, [] { return false; });
  return rebuild->stop_.stop_requested() ? 0 : 1;
}

void ChunkIndexRebuild::wait_until_ended() {
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [this] { return ended_; });
}

void ChunkIndexRebuild::run(const std::stop_token& stop) {
  run_steps(stop);
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_cv_.notify_all();
}

void ChunkIndexRebuild::run_steps(const std::stop_token& stop) {
  stop_ = stop;
  sqlite3* conn = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file_.c_str(), &conn, flags, nullptr) != SQLITE_OK) {
    util::log::write("db", std::string("the keyword index could not be rebuilt: ") + (conn ? sqlite3_errmsg(conn) : "no memory"));
    sqlite3_close_v2(conn);
    return;
  }
  sqlite3_busy_handler(conn, on_busy, this);
  while (!stop.stop_requested()) {
    const auto started = std::chrono::steady_clock::now();
    util::Result<bool> step = false;
    {
      std::stop_callback interrupt(stop, [conn] { sqlite3_interrupt(conn); });
      step = chunk_index_rebuild_step(conn, rows_per_step_);
    }
    if (step && *step) {
      done_ = true;
      break;
    }
    if (stop.stop_requested()) break;
    if (!step && step.error_kind() != util::ErrorKind::busy) {
      util::log::write("db", "the keyword index could not be rebuilt: " + step.error());
      break;
    }
    // Room for other connections' writers between steps: as long again as the step took, within bounds.
    const auto took = std::chrono::steady_clock::now() - started;
    const auto pause = std::clamp<std::chrono::steady_clock::duration>(took, std::chrono::milliseconds(5),
                                                                      std::chrono::milliseconds(250));
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, pause, [] { return false; });
  }
  sqlite3_close_v2(conn);
}

}  // namespace db::detail
