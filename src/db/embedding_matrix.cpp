#include "db/embedding_matrix.h"

#include "db/matrix_columns.h"
#include "db/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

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
  store_ = VectorStore::make_private(kFormat);
  loaded_ = false;
  slot_of_.clear();
  slot_of_count_ = 0;
  root_checks_.clear();
  checked_epoch_ = checked_generation_ = UINT64_MAX;
  sound_epoch_ = sound_generation_ = UINT64_MAX;
  next_shared_try_ = std::chrono::steady_clock::now() + shared_retry_;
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
  database_ = other.database_;
  slot_of_ = std::move(other.slot_of_);
  slot_of_epoch_ = other.slot_of_epoch_;
  slot_of_count_ = other.slot_of_count_;
  roots_ = std::move(other.roots_);
  root_checks_ = std::move(other.root_checks_);
  roots_epoch_ = other.roots_epoch_;
  paths_checked_ += other.paths_checked_;
  sound_epoch_ = other.sound_epoch_;
  sound_generation_ = other.sound_generation_;
  stamp_ = {};  // the other connection's: this one asks the database once
  checked_epoch_ = checked_generation_ = UINT64_MAX;
  other.loaded_ = false;
}

void EmbeddingMatrix::prefault() {
  if (!has_copy()) return;
  const Header& h = head();
  store_->prefault(VectorStore::kVectors, (h.rows + kBlock - 1) / kBlock * kBlockBytes, stop_);
  store_->prefault(VectorStore::kRows, h.rows * sizeof(Row), stop_);
  store_->prefault(VectorStore::kSlots, h.slots * sizeof(Slot), stop_);
  store_->prefault(VectorStore::kBytes, h.bytes_used, stop_);
  store_->prefault(VectorStore::kAside, h.aside_used * sizeof(float), stop_);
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
  // The token travels with a copied database; the file it lives in does not.
  database_ = {};
  const std::string& name = file_.native();
  constexpr std::string_view kSuffix = "-vectors";
  struct stat st_db {};
  if (name.ends_with(kSuffix) && ::stat(name.substr(0, name.size() - kSuffix.size()).c_str(), &st_db) == 0) {
    database_.device = uint64_t(st_db.st_dev);
    database_.inode = uint64_t(st_db.st_ino);
  }
  token_read_ = true;
  return {};
}

// Whether the copy is of this database, written in this boot and not left midway.
bool EmbeddingMatrix::ours(const Header& h) const {
  if (h.busy || !h.valid || distrusted_) return false;
  if (std::memcmp(h.token, token_.data(), token_.size()) != 0) return false;
  if (!store_->shared()) return true;
  return std::memcmp(h.boot, boot_id().data(), sizeof h.boot) == 0 && h.db_device == database_.device &&
         h.db_inode == database_.inode;
}

// Every count and offset the scan and the catch-up follow lies inside what the file holds. The header's
// figures are checked every time; the records once per change of the copy.
bool EmbeddingMatrix::sound() {
  const Header& h = head();
  auto fits = [&](uint64_t count, uint64_t each, VectorStore::Segment s) {
    return count <= store_->capacity(s) / each;
  };
  if (!fits((h.rows + kBlock - 1) / kBlock, kBlockBytes, VectorStore::kVectors) ||
      !fits(h.rows, sizeof(Row), VectorStore::kRows) || !fits(h.slots, sizeof(Slot), VectorStore::kSlots) ||
      h.slots > UINT32_MAX || !fits(h.bytes_used, 1, VectorStore::kBytes) ||
      !fits(h.aside_used, sizeof(float), VectorStore::kAside) || h.dead > h.rows || h.faulty > h.rows ||
      h.bytes_garbage > h.bytes_used || h.aside_garbage > h.aside_used || h.last_seq < 0 || h.max_id < 0)
    return false;
  if (h.epoch == sound_epoch_ && h.generation == sound_generation_) return true;
  const Row* all = rows();
  uint64_t dead = 0, faulty = 0;
  int64_t last_id = INT64_MIN;
  for (uint64_t r = 0; r < h.rows; ++r) {
    const Row& row = all[r];
    if (row.chunk_id <= last_id || row.chunk_id > h.max_id || row.kind > kDead || row.fault_col > 5) return false;
    last_id = row.chunk_id;
    if (row.kind == kDead) {
      ++dead;
      continue;
    }
    if (row.slot >= h.slots) return false;
    if (row.fault_col) ++faulty;
    if (row.kind == kAside && (row.aside_at > h.aside_used || row.aside_len > h.aside_used - row.aside_at)) return false;
  }
  if (dead != h.dead || faulty != h.faulty) return false;
  const Slot* files = slots();
  for (uint64_t i = 0; i < h.slots; ++i) {
    const Slot& s = files[i];
    if (s.id_at > h.bytes_used || s.id_len > h.bytes_used - s.id_at || s.path_at > h.bytes_used ||
        s.path_len > h.bytes_used - s.path_at || s.exists > 1)
      return false;
  }
  sound_epoch_ = h.epoch;
  sound_generation_ = h.generation;
  return true;
}

util::Result<EmbeddingMatrix::Lineage> EmbeddingMatrix::lineage_at(sqlite3* conn, int64_t last_seq) {
  Lineage out;
  Statement st(conn, "SELECT seq, mark FROM search_lineage WHERE seq <= ?1 ORDER BY seq DESC LIMIT 1");
  if (!st.prepared()) return out;  // a schema left for the next writer: nothing to compare
  st.bind(1, last_seq);
  const int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return st.error();
  out.known = true;
  if (rc == SQLITE_ROW) {
    out.seq = st.column_int(0);
    const auto b = bytes_of(st.raw(), 1);
    std::memcpy(out.mark.data(), b.data(), std::min(b.size(), out.mark.size()));
  }
  return out;
}

// Whether the database's history up to the copy's last log entry is the one the copy followed: a database
// copied over this one from a home that shared its past has other marks from where the two parted.
util::Result<bool> EmbeddingMatrix::same_history(sqlite3* conn) {
  const Header& h = head();
  auto l = lineage_at(conn, h.last_seq);
  if (!l) return std::move(l).take_error();
  if (!l->known) return true;
  return l->seq == h.lineage_seq && std::memcmp(l->mark.data(), h.lineage, sizeof h.lineage) == 0;
}

util::Result<bool> EmbeddingMatrix::same_row_count(sqlite3* conn) {
  Statement st(conn, "SELECT rows FROM search_copy LIMIT 1");
  if (!st.prepared()) return true;  // a schema left for the next writer: nothing to compare
  const int rc = st.step();
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return st.error();
  const Header& h = head();
  return st.column_int(0) >= 0 && h.rows - h.dead == uint64_t(st.column_int(0));
}

util::Result<bool> EmbeddingMatrix::current(sqlite3* conn, const ChangeStamp& before) {
  if (auto st = read_token(conn); !st) return std::move(st).take_error();
  if (!store_->refresh()) return false;
  const Header& h = head();
  if (!ours(h) || !sound() || store_->cut()) return false;
  if (loaded_ && before == stamp_ && h.generation == checked_generation_ && h.epoch == checked_epoch_) return true;
  Statement st(conn, std::string("SELECT (SELECT coalesce(max(seq), 0) FROM search_changes), ") + kHighestChunkId);
  if (!st.prepared()) return st.error();
  if (st.step() != SQLITE_ROW) return st.error();
  if (h.last_seq != st.column_int(0) || h.max_id != st.column_int(1)) return false;
  auto rows = same_row_count(conn);
  if (!rows || !*rows) return rows;
  return same_history(conn);
}

util::Status EmbeddingMatrix::begin_read(sqlite3* conn, const ChangeStamp& before, MatrixRead& read) {
  read.end();
  if (!store_ && !tried_file_) {
    tried_file_ = true;
    store_ = VectorStore::open_shared(file_, kFormat);
  }
  if (!store_) go_private();
  // A process that keeps its own copy tries the shared file again now and then (the disk may have room
  // again, the process that held it let go); its own copy stays until the shared one is had.
  struct Kept {
    std::unique_ptr<VectorStore> store;
    bool loaded;
    ChangeStamp stamp;
    uint64_t checked_generation, checked_epoch, sound_epoch, sound_generation;
  } kept{};
  if (!store_->shared() && !file_.empty() && std::chrono::steady_clock::now() >= next_shared_try_) {
    next_shared_try_ = std::chrono::steady_clock::now() + shared_retry_;
    if (auto shared = VectorStore::open_shared(file_, kFormat)) {
      kept = {std::move(store_), loaded_, stamp_, checked_generation_, checked_epoch_, sound_epoch_, sound_generation_};
      store_ = std::move(shared);
      loaded_ = false;
      checked_epoch_ = checked_generation_ = UINT64_MAX;
      sound_epoch_ = sound_generation_ = UINT64_MAX;
    }
  }
  auto keep_own = [&] {
    if (!kept.store) return go_private();
    store_ = std::move(kept.store);
    loaded_ = kept.loaded;
    stamp_ = kept.stamp;
    checked_generation_ = kept.checked_generation, checked_epoch_ = kept.checked_epoch;
    sound_epoch_ = kept.sound_epoch, sound_generation_ = kept.sound_generation;
    next_shared_try_ = std::chrono::steady_clock::now() + shared_retry_;
  };
  bool exclusive = false;
  for (;;) {
    if (store_->shared()) {
      // A try of the shared file waits for nobody: this process has a copy to answer from.
      if (!store_->lock(exclusive, kept.store ? std::chrono::milliseconds(0) : lock_wait_, stop_)) {
        if (stop_.stop_requested()) {
          if (kept.store) keep_own();
          return util::err("stopped", util::ErrorKind::cancelled);
        }
        // Held by another process beyond the bound (one stopped midway, say): this one keeps its own.
        keep_own();
        continue;
      }
      read.locked_ = store_.get();
    }
    read.snapshot_ = std::make_unique<Transaction>(conn, Transaction::Kind::Read);
    if (!read.snapshot_->status()) {
      util::Error e = read.snapshot_->status().error_value();
      read.end();
      if (kept.store) keep_own();
      return e;
    }
    auto now = current(conn, before);
    if (!now) {
      read.end();
      if (kept.store) keep_own();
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
          keep_own();
          exclusive = false;
          continue;
        }
        if (kept.store) {
          keep_own();
        } else {
          drop();
        }
        return st;
      }
    }
    if (store_->cut()) {  // read zeros where the file was cut under this read
      read.end();
      if (kept.store) keep_own();
      distrust();
      return util::err("the copy of the vectors was cut short", util::ErrorKind::damaged);
    }
    loaded_ = true;
    stamp_ = before;
    checked_generation_ = head().generation;
    checked_epoch_ = head().epoch;
    return {};
  }
}

void EmbeddingMatrix::follow(sqlite3* conn) {
  if (!store_ || !loaded_ || !sqlite3_get_autocommit(conn)) return;
  auto stamp = change_stamp(conn);
  if (!stamp) return;
  MatrixRead read;
  if (store_->shared()) {
    // Another process is at it: the next search catches up.
    if (!store_->lock(true, std::chrono::milliseconds(0))) return;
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
  bool reload = !store_->refresh() || !ours(head()) || !sound();
  if (!reload) {
    auto same = same_history(conn);
    if (!same) return std::move(same).take_error();
    reload = !*same;
  }
  if (!store_->begin_write()) {
    store_failed_ = true;
    return util::err("the copy of the vectors cannot be written", util::ErrorKind::full_disk);
  }
  write_failed_ = false;
  records_damaged_ = false;
  util::Status done;
  if (!reload) done = catch_up(conn, reload);
  if (done && !reload && !records_damaged_) {
    // Caught up, yet not as many rows as the database: rows the copy lost count (its header changed
    // behind the writers' backs, say) are found only by loading everything.
    auto rows = same_row_count(conn);
    if (!rows) done = std::move(rows).take_error();
    else reload = !*rows;
  }
  if (done && (reload || records_damaged_)) {
    records_damaged_ = false;
    done = load(conn);
  }
  if (done && records_damaged_) done = util::err("the copy of the vectors is damaged", util::ErrorKind::damaged);
  finish_write();  // of a catch-up that failed midway: the helper is done with the store before it may go
  if (done && write_failed_) {
    store_failed_ = true;
    done = util::err("the copy of the vectors cannot be written", util::ErrorKind::full_disk);
  }
  if (done && store_->cut()) done = util::err("the copy of the vectors was cut short", util::ErrorKind::damaged);
  if (done) {
    auto l = lineage_at(conn, head().last_seq);
    if (!l) done = std::move(l).take_error();
    else head().lineage_seq = l->seq, std::memcpy(head().lineage, l->mark.data(), sizeof head().lineage);
  }
  Header& h = head();
  if (done) {
    std::memcpy(h.boot, boot_id().data(), sizeof h.boot);
    std::memcpy(h.token, token_.data(), token_.size());
    h.db_device = database_.device;
    h.db_inode = database_.inode;
    h.valid = 1;
  } else {
    h.valid = 0;  // a half-applied catch-up is not to be trusted: the next reader loads again
  }
  if (!store_->end_write() && done) {
    store_failed_ = true;
    done = util::err("the copy of the vectors cannot be written", util::ErrorKind::full_disk);
  }
  if (done) {
    distrusted_ = false;
    sound_epoch_ = head().epoch;  // written by this process just now
    sound_generation_ = head().generation;
  }
  return done;
}

}  // namespace db::detail
