// The full-text index of the chunks, kept in step with the chunks table by triggers (db-internal).
#pragma once

#include "util/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct sqlite3;

namespace db::detail {

// Whether the triggers that keep the index in step are installed.
util::Result<bool> chunk_index_triggers_present(sqlite3* conn);

// Whether an older database's index still needs its rebuild, or the rebuild's leftovers still wait to go.
util::Result<bool> chunk_index_work_left(sqlite3* conn);

// One bounded step of the rebuild an older database needs, in one short write transaction that keeps its
// progress in the database: a new index is filled `rows` chunks at a time beside the one searches read, then
// takes its place (with the triggers that keep it in step from then on), and the old one is emptied a step
// at a time. Other connections write between steps; their changes reach the new index. True once nothing is
// left to do.
util::Result<bool> chunk_index_rebuild_step(sqlite3* conn, size_t rows);

// The whole rebuild at once, step after step (a database without chunks, or no thread to run it beside).
util::Status keep_chunk_index_in_step(sqlite3* conn);

// The rebuild on a connection and thread of its own, so that opening the database does not wait for it (it
// takes seconds per 100k chunks). Until the new index takes over, searches read the index as the older
// version kept it and stores index their chunks themselves. A busy database is tried again; stopped (the
// engine interrupted, the step rolled back, earlier steps kept) when the handle goes.
class ChunkIndexRebuild {
 public:
  ChunkIndexRebuild(std::string file, size_t rows_per_step, std::chrono::milliseconds busy_timeout);
  ChunkIndexRebuild(const ChunkIndexRebuild&) = delete;
  ChunkIndexRebuild& operator=(const ChunkIndexRebuild&) = delete;
  bool done() const { return done_.load(); }
  // Returns once the thread has ended: the rebuild done, failed or stopped.
  void wait_until_ended();

 private:
  void run(const std::stop_token& stop);
  void run_steps(const std::stop_token& stop);
  static int on_busy(void* self, int tries);

  std::string file_;
  size_t rows_per_step_;
  std::chrono::milliseconds busy_timeout_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // guarded by mutex_
  std::stop_token stop_;  // the thread's, for the busy handler
  std::jthread thread_;  // last: it starts once the members above exist, and is joined first
};

// The most distinct words of a query that reach the full-text index (README, "Limits").
inline constexpr size_t kMaxQueryTerms = 64;
// The most bytes of one word that reach it: a longer word is cut there (at a character's start).
inline constexpr size_t kMaxQueryWordBytes = 1024;

// The full-text match expression for a query: each distinct white-space separated word, up to
// kMaxQueryTerms of them in query order and each cut to kMaxQueryWordBytes, as a quoted string,
// joined by OR.
std::string match_expression(std::string_view query);

// The limit times four, saturating at the engine's largest limit.
int64_t fetch_limit(size_t limit);

}  // namespace db::detail
