#include "db/embedding_matrix.h"

#include "db/matrix_columns.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <string>

namespace db::detail {

using namespace matrix_columns;

namespace {

// The running boot: a shared copy written in another one may have lost pages with the machine.
const std::array<char, 40>& boot_id() {
  static const std::array<char, 40> id = [] {
    std::array<char, 40> out{};
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    std::memcpy(out.data(), line.data(), std::min(line.size(), out.size()));
    return out;
  }();
  return id;
}

}  // namespace

std::filesystem::path vector_file_for(const std::filesystem::path& database) {
  if (database.empty()) return {};
  return std::filesystem::path(database.native() + "-vectors");
}

void MatrixRead::end() {
  snapshot_.reset();
  if (locked_) locked_->unlock();
  locked_ = nullptr;
}

EmbeddingMatrix::EmbeddingMatrix(std::filesystem::path file) : file_(std::move(file)) {}

EmbeddingMatrix::~EmbeddingMatrix() = default;

void EmbeddingMatrix::go_private() {
  store_ = VectorStore::make_private();
  loaded_ = false;
  slot_of_.clear();
  slot_of_count_ = 0;
  inside_gen_.clear();
  checked_epoch_ = checked_generation_ = UINT64_MAX;
}

void EmbeddingMatrix::drop() {
  loaded_ = false;
  if (store_ && !store_->shared()) store_.reset();  // frees the memory; the next read loads again
}

void EmbeddingMatrix::adopt(EmbeddingMatrix& other) {
  store_ = std::move(other.store_);
  loaded_ = other.loaded_;
  tried_file_ = true;
  token_ = other.token_;
  token_read_ = other.token_read_;
  slot_of_ = std::move(other.slot_of_);
  slot_of_epoch_ = other.slot_of_epoch_;
  slot_of_count_ = other.slot_of_count_;
  stamp_ = {};  // the other connection's: this one asks the database once
  checked_epoch_ = checked_generation_ = UINT64_MAX;
  other.loaded_ = false;
}

void EmbeddingMatrix::prefault() {
  if (!has_copy()) return;
  const Header& h = head();
  store_->prefault(VectorStore::kVectors, (h.rows + kBlock - 1) / kBlock * kBlockBytes);
  store_->prefault(VectorStore::kRows, h.rows * sizeof(Row));
  store_->prefault(VectorStore::kSlots, h.slots * sizeof(Slot));
  store_->prefault(VectorStore::kBytes, h.bytes_used);
  store_->prefault(VectorStore::kAside, h.aside_used * sizeof(float));
}

util::Status EmbeddingMatrix::read_token(sqlite3* conn) {
  if (token_read_) return {};
  Statement st(conn, "SELECT token FROM search_copy LIMIT 1");
  if (!st.prepared()) return st.error();
  const int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return st.error();
  token_.fill(0);
  if (rc == SQLITE_ROW) {
    const auto b = bytes_of(st.raw(), 0);
    std::memcpy(token_.data(), b.data(), std::min(b.size(), token_.size()));
  }
  token_read_ = true;
  return {};
}

util::Result<bool> EmbeddingMatrix::current(sqlite3* conn, const ChangeStamp& before) {
  if (auto st = read_token(conn); !st) return std::move(st).take_error();
  if (!store_->refresh()) return false;
  const Header& h = head();
  if (h.busy || !h.valid) return false;
  if (store_->shared() && std::memcmp(h.boot, boot_id().data(), sizeof h.boot) != 0) return false;
  if (std::memcmp(h.token, token_.data(), token_.size()) != 0) return false;
  if (loaded_ && before == stamp_ && h.generation == checked_generation_ && h.epoch == checked_epoch_) return true;
  Statement st(conn, "SELECT (SELECT coalesce(max(seq), 0) FROM search_changes), (SELECT coalesce(max(id), 0) FROM chunks)");
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  return h.last_seq == st.column_int(0) && h.max_id == st.column_int(1);
}

util::Status EmbeddingMatrix::begin_read(sqlite3* conn, const ChangeStamp& before, MatrixRead& read) {
  read.end();
  if (!store_ && !tried_file_) {
    tried_file_ = true;
    store_ = VectorStore::open_shared(file_);
  }
  if (!store_) go_private();
  bool exclusive = false;
  for (;;) {
    if (store_->shared()) {
      if (!lock_store(exclusive)) {
        if (stop_.stop_requested()) return util::err("stopped");
        go_private();
        continue;
      }
      read.locked_ = store_.get();
    }
    read.snapshot_ = std::make_unique<Transaction>(conn, Transaction::Kind::Read);
    if (!read.snapshot_->status()) {
      util::Error e = util::err(read.snapshot_->status().error());
      read.end();
      return e;
    }
    auto now = current(conn, before);
    if (!now) {
      read.end();
      return std::move(now).take_error();
    }
    if (!*now) {
      // A shared copy is changed only by the one holder of the exclusive lock, with a snapshot taken
      // after it: so the copy never runs ahead of what that snapshot sees.
      if (store_->shared() && !exclusive) {
        read.end();
        exclusive = true;
        continue;
      }
      store_failed_ = false;
      if (auto st = update(conn); !st) {
        read.end();
        if (store_failed_ && store_->shared()) {  // no room for a shared copy: this process keeps its own
          go_private();
          exclusive = false;
          continue;
        }
        drop();
        return st;
      }
    }
    loaded_ = true;
    stamp_ = before;
    checked_generation_ = head().generation;
    checked_epoch_ = head().epoch;
    return {};
  }
}

bool EmbeddingMatrix::lock_store(bool exclusive) {
  if (!stop_.stop_possible()) return store_->lock(exclusive, true);
  // A load that may be asked to stop cannot sleep in the lock: another process may hold it for long.
  while (!store_->lock(exclusive, false)) {
    if (stop_.stop_requested() || (errno != EWOULDBLOCK && errno != EINTR)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void EmbeddingMatrix::follow(sqlite3* conn) {
  if (!store_ || !loaded_ || !sqlite3_get_autocommit(conn)) return;
  auto stamp = change_stamp(conn);
  if (!stamp) return;
  MatrixRead read;
  if (store_->shared()) {
    if (!store_->lock(true, false)) return;  // another process is at it; the next search catches up
    read.locked_ = store_.get();
  }
  read.snapshot_ = std::make_unique<Transaction>(conn, Transaction::Kind::Read);
  if (!read.snapshot_->status()) return;
  auto now = current(conn, *stamp);
  if (!now) return;
  if (!*now) {
    store_failed_ = false;
    if (auto st = update(conn); !st) {
      read.end();
      if (store_failed_ && store_->shared()) go_private();
      drop();
      return;
    }
  }
  stamp_ = *stamp;
  checked_generation_ = head().generation;
  checked_epoch_ = head().epoch;
}

// Under the exclusive lock (or in private memory): catches up, or loads everything when the copy cannot
// be trusted. Whoever dies in here leaves the busy mark, and the next writer loads everything.
util::Status EmbeddingMatrix::update(sqlite3* conn) {
  if (auto st = read_token(conn); !st) return st;  // the copy is stamped with it
  bool reload = !store_->refresh();
  if (!reload) {
    const Header& h = head();
    reload = h.busy || !h.valid || std::memcmp(h.token, token_.data(), token_.size()) != 0 ||
             (store_->shared() && std::memcmp(h.boot, boot_id().data(), sizeof h.boot) != 0);
  }
  if (!store_->begin_write()) {
    store_failed_ = true;
    return util::err("the copy of the vectors cannot be written");
  }
  util::Status done;
  if (!reload) done = catch_up(conn, reload);
  if (done && reload) done = load(conn);
  finish_write();  // of a catch-up that failed midway: the helper is done with the store before it may go
  Header& h = head();
  if (done) {
    std::memcpy(h.boot, boot_id().data(), sizeof h.boot);
    std::memcpy(h.token, token_.data(), token_.size());
    h.valid = 1;
  } else {
    h.valid = 0;  // a half-applied catch-up is not to be trusted: the next reader loads again
  }
  store_->end_write();
  return done;
}

}  // namespace db::detail
