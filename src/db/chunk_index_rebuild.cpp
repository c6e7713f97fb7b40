#include "db/chunk_index.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

namespace db::detail {

ChunkIndexRebuild::ChunkIndexRebuild(std::string file)
    : file_(std::move(file)), thread_([this](std::stop_token stop) { run(stop); }) {}

void ChunkIndexRebuild::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    sqlite3* conn = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file_.c_str(), &conn, flags, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "[db] the keyword index could not be rebuilt: %s\n", conn ? sqlite3_errmsg(conn) : "no memory");
      sqlite3_close_v2(conn);
      return;
    }
    sqlite3_busy_timeout(conn, 5000);
    util::Status rebuilt;
    {
      std::stop_callback interrupt(stop, [conn] { sqlite3_interrupt(conn); });
      rebuilt = keep_chunk_index_in_step(conn);
    }
    const int code = sqlite3_errcode(conn) & 0xFF;
    sqlite3_close_v2(conn);
    if (rebuilt) {
      done_ = true;
      return;
    }
    if (stop.stop_requested()) return;
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED) {
      std::fprintf(stderr, "[db] the keyword index could not be rebuilt: %s\n", rebuilt.error().c_str());
      return;
    }
    // Another connection is writing; try again shortly.
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
}

}  // namespace db::detail
