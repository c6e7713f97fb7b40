// The full-text index of the chunks, kept in step with the chunks table by triggers (db-internal).
#pragma once

#include "util/result.h"

#include <atomic>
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

// Installs the triggers once per database; a database from before them gets one full rebuild then.
util::Status keep_chunk_index_in_step(sqlite3* conn);

// The one rebuild an older database needs, on a connection and thread of its own, so that opening the
// database does not wait for it (it takes seconds per 100k chunks). Until it is done, searches read the
// index as the older version kept it and stores index their chunks themselves. Retries while another
// connection holds the write lock; stopped (and the engine interrupted) when the handle goes.
class ChunkIndexRebuild {
 public:
  explicit ChunkIndexRebuild(std::string file);
  ChunkIndexRebuild(const ChunkIndexRebuild&) = delete;
  ChunkIndexRebuild& operator=(const ChunkIndexRebuild&) = delete;
  bool done() const { return done_.load(); }

 private:
  void run(const std::stop_token& stop);

  std::string file_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable_any wake_;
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
