// The stored embeddings held in memory as one float32 matrix, so that a semantic search scores contiguous
// rows instead of stepping the chunks table (db-internal; used under the database handle's lock only).
// The matrix lives in a file beside the database that all processes share (one copy in the page cache
// for all of them), or, where that file cannot be had, in this process's own memory.
#pragma once

#include "db/change_log.h"
#include "db/scan_kernel.h"
#include "db/scan_pool.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "db/vector_store.h"
#include "util/result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <cstddef>
#include <future>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace db::detail {

// The file beside a database that holds the shared copy of its vectors.
std::filesystem::path vector_file_for(const std::filesystem::path& database);

struct MatrixHit {
  float score = 0.0f;
  int64_t chunk_id = 0;
  int64_t chunk_index = 0;
  std::string file_id;
};

struct MatrixScan {
  std::vector<MatrixHit> best;  // the `keep` best hits in result order
  uint64_t total = 0;           // every hit within the roots
  float best_score = 0.0f;      // of the first hit in result order, when total > 0
};

class EmbeddingMatrix;

// A digest of the figures that make a record layout (FNV-1a).
constexpr uint32_t layout_format(std::initializer_list<uint64_t> figures) {
  uint64_t h = 14695981039346656037ull;
  for (uint64_t f : figures) {
    for (int i = 0; i < 8; ++i) {
      h ^= (f >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return uint32_t(h ^ (h >> 32));
}

// A read of the copy: the file lock (shared, or exclusive after a catch-up) and the read snapshot the
// copy matches; both end with it, the snapshot first.
class MatrixRead {
 public:
  MatrixRead() = default;
  ~MatrixRead() { end(); }
  MatrixRead(const MatrixRead&) = delete;
  MatrixRead& operator=(const MatrixRead&) = delete;
  void end();

 private:
  friend class EmbeddingMatrix;
  VectorStore* locked_ = nullptr;
  std::unique_ptr<Transaction> snapshot_;
};

class EmbeddingMatrix {
 public:
  static constexpr size_t kWidth = scan_kernel::kWidth;  // the embedder's vectors; rows of other lengths are kept aside

  // `file`: where the copy is shared with other processes; empty: this process keeps its own.
  explicit EmbeddingMatrix(std::filesystem::path file = {});
  ~EmbeddingMatrix();
  EmbeddingMatrix(const EmbeddingMatrix&) = delete;
  EmbeddingMatrix& operator=(const EmbeddingMatrix&) = delete;

  // Starts a read on `conn`, which is outside any transaction, and brings the copy in step with what the
  // read sees: a whole load the first time (or when a shared file is missing, damaged or left half
  // written), afterwards only the rows that changed since (own writes and other processes' commits
  // alike). `before` is the change stamp read before the call.
  util::Status begin_read(sqlite3* conn, const ChangeStamp& before, MatrixRead& read);
  // The writer's hook, after its statements: keeps a copy in step once one exists, and does nothing
  // before. Inside a transaction it waits (the writes may yet roll back; the next search catches up), and
  // it never waits for another process that holds the shared copy. A failure only drops the copy (the
  // write itself stands); the next search loads it again.
  void follow(sqlite3* conn);
  // Gives up early when a load is asked to stop (the load then fails; the next read starts over).
  void set_stop(std::stop_token stop) { stop_ = std::move(stop); }
  // How long a read waits for another process that holds the shared copy; past it, this process keeps
  // a copy of its own.
  void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }
  // How long a process that keeps its own copy waits before it tries the shared file again.
  void set_shared_retry(std::chrono::milliseconds wait) {
    shared_retry_ = wait;
    next_shared_try_ = std::chrono::steady_clock::now() + wait;
  }
  // The copy gave an answer the database contradicts: the next read loads it again, whoever wrote it.
  void distrust() { distrusted_ = true; }
  // Inside a read: finds which files lie under `roots` ahead of the first scan that asks.
  util::Status check_roots(const std::vector<std::filesystem::path>& roots);
  // Inside a read: maps what the copy holds into this process ahead of the first scan.
  void prefault();
  // Takes the copy that `other`, made on another connection to the same database, holds.
  void adopt(EmbeddingMatrix& other);

  // Inside a read: the rows the query "chunks joined to files where the embedding is not NULL" gives, in
  // its order, scored by cosine similarity; a row that such a read would reject fails the scan with its
  // read error. A file cut short under the scan fails it as damaged (and the copy is distrusted).
  util::Result<MatrixScan> scan(const std::vector<float>& q, const std::vector<std::filesystem::path>& roots,
                                size_t keep);

  bool has_copy() const { return store_ != nullptr && loaded_; }
  // How many file paths have been checked against the roots so far (each is checked once per change of its
  // row or of the roots).
  uint64_t paths_checked() const { return paths_checked_; }
  bool shares_file() const { return store_ != nullptr && store_->shared(); }

 private:
  static constexpr size_t kBlock = scan_kernel::kBlock;
  static constexpr size_t kBlockFloats = scan_kernel::kBlockFloats;
  static constexpr size_t kBlockBytes = kBlockFloats * sizeof(float);
 public:
  // The records of the shared file (tools that check it read them too).
  enum Kind : uint8_t { kMatrix, kAside, kDead };

  struct Row {
    int64_t chunk_id = 0;
    int64_t chunk_index = 0;
    uint64_t aside_at = 0;  // a row kept aside: where its values start in the aside segment, and how many
    uint32_t aside_len = 0;
    uint32_t slot = 0;
    float norm_sq = 0.0f;  // sum of squares in index order: it does not depend on the query
    Kind kind = kMatrix;
    uint8_t fault_col = 0;  // first chunk column a reader would reject (0: none)
    uint8_t fault_type = 0;
    uint8_t unused = 0;
  };
  struct Slot {  // one file id as the join sees it; texts in the bytes segment
    uint64_t id_at = 0, path_at = 0;
    uint32_t id_len = 0, path_len = 0;
    uint32_t gen = 0;  // moves on whenever the file row is read again
    uint8_t id_type = 0;
    uint8_t exists = 0;
    uint8_t name_type = 0;
    uint8_t path_type = 0;
  };

  using Header = VectorStore::Header;

  // The layout of the shared file's header and records: a build whose records differ never reads a
  // file of another (bump the first figure when a field's meaning changes but not its place).
  static constexpr uint32_t kFormat = layout_format({
      4, sizeof(Header), offsetof(Header, format), offsetof(Header, busy), offsetof(Header, valid),
      offsetof(Header, boot), offsetof(Header, token), offsetof(Header, db_device), offsetof(Header, db_inode),
      offsetof(Header, epoch), offsetof(Header, generation), offsetof(Header, last_seq), offsetof(Header, max_id),
      offsetof(Header, rows), offsetof(Header, dead), offsetof(Header, faulty), offsetof(Header, slots),
      offsetof(Header, bytes_used), offsetof(Header, bytes_garbage), offsetof(Header, aside_used),
      offsetof(Header, aside_garbage), offsetof(Header, offset), offsetof(Header, capacity), offsetof(Header, size),
      offsetof(Header, lineage_seq), offsetof(Header, lineage),
      sizeof(Row), offsetof(Row, chunk_id), offsetof(Row, chunk_index), offsetof(Row, aside_at),
      offsetof(Row, aside_len), offsetof(Row, slot), offsetof(Row, norm_sq), offsetof(Row, kind),
      offsetof(Row, fault_col), offsetof(Row, fault_type), sizeof(Slot), offsetof(Slot, id_at),
      offsetof(Slot, path_at), offsetof(Slot, id_len), offsetof(Slot, path_len), offsetof(Slot, gen),
      offsetof(Slot, id_type), offsetof(Slot, exists), offsetof(Slot, name_type), offsetof(Slot, path_type),
      kBlock, kWidth, sizeof(float), VectorStore::kSegments});

 private:
  Header& head() { return store_->header(); }
  Row* rows() { return store_->at<Row>(VectorStore::kRows); }
  Slot* slots() { return store_->at<Slot>(VectorStore::kSlots); }
  char* bytes() { return store_->at<char>(VectorStore::kBytes); }
  float* values() { return store_->at<float>(VectorStore::kVectors); }
  float* aside() { return store_->at<float>(VectorStore::kAside); }
  std::string_view id_of(const Slot& s) { return text_at(s.id_at, s.id_len); }
  std::string_view path_of(const Slot& s) { return text_at(s.path_at, s.path_len); }
  // Records may be changed behind the writers' backs after they were found sound: a text outside its
  // segment reads as empty and fails the write under way.
  std::string_view text_at(uint64_t at, uint64_t len) {
    const uint64_t used = head().bytes_used;
    if (at > used || len > used - at) {
      records_damaged_ = true;
      return {};
    }
    return {bytes() + at, size_t(len)};
  }

  bool ours(const Header& h) const;
  bool sound();
  // What the database says of the copy's history and size, where its schema has the tables for it.
  struct Lineage {
    bool known = false;
    int64_t seq = 0;
    std::array<uint8_t, 16> mark{};
  };
  util::Result<Lineage> lineage_at(sqlite3* conn, int64_t last_seq);
  util::Result<bool> same_history(sqlite3* conn);
  util::Result<bool> same_row_count(sqlite3* conn);
  util::Result<bool> current(sqlite3* conn, const ChangeStamp& before);
  util::Status update(sqlite3* conn);
  util::Status load(sqlite3* conn);
  util::Status catch_up(sqlite3* conn, bool& reload);
  util::Result<uint32_t> slot_for(sqlite3* conn, int type, std::string_view bytes);
  util::Status refresh_slot(sqlite3* conn, uint32_t slot);
  util::Result<uint64_t> keep_bytes(std::string_view text);
  util::Status put_row(size_t r, const Statement& st, float* block);
  util::Status append_row(const Statement& st, uint32_t slot);
  util::Status grow_rows(size_t rows);
  void write_staged();
  void finish_write();
  void compact();
  void compact_heaps();
  void drop();
  void go_private();
  util::Status read_token(sqlite3* conn);
  ptrdiff_t find_row(int64_t chunk_id);
  void index_slots();

  std::filesystem::path file_;
  std::unique_ptr<VectorStore> store_;
  std::chrono::milliseconds lock_wait_{10000};
  std::chrono::milliseconds shared_retry_{30000};
  std::chrono::steady_clock::time_point next_shared_try_{};
  bool distrusted_ = false;
  bool write_failed_ = false;  // a run of vectors the file did not take
  bool tried_file_ = false;
  bool loaded_ = false;  // this process has seen the store hold a whole copy
  bool store_failed_ = false;  // the last update failed for want of room, not because of the database
  bool records_damaged_ = false;  // a write met a record pointing outside its segment
  std::stop_token stop_;

  // What this process last checked the store against, to skip asking the database again.
  ChangeStamp stamp_;
  uint64_t checked_generation_ = 0, checked_epoch_ = 0;
  std::array<uint8_t, 16> token_{};
  struct {
    uint64_t device = 0, inode = 0;
  } database_;  // the database file's identity, read with the token
  bool token_read_ = false;
  uint64_t sound_epoch_ = UINT64_MAX, sound_generation_ = UINT64_MAX;  // records last found sound

  // Built from the store as needed, per process.
  std::unordered_map<std::string, uint32_t> slot_of_;  // storage type byte + id bytes
  uint64_t slot_of_epoch_ = 0;
  size_t slot_of_count_ = 0;
  // Per slot, whether its path lies under roots_, as found for the slot's gen; rows outside stay so until
  // their row or the roots change.
  struct RootCheck {
    uint32_t gen_checked = 0;  // the slot's gen + 1; 0: not yet asked
    bool inside = false;
  };
  std::vector<std::filesystem::path> roots_;
  std::vector<RootCheck> root_checks_;
  uint64_t roots_epoch_ = 0;
  uint64_t paths_checked_ = 0;
  bool classify_slots(const std::vector<std::filesystem::path>& roots, std::vector<uint8_t>& inside,
                      bool& faulty_file);
  ScanPool scan_pool_;

  // New rows are put together here, a run of blocks at a time, then written into the store in one piece
  // (see VectorStore::kWriteRun); held only while rows are added.
  static constexpr size_t kStagedBlocks = VectorStore::kWriteRun / kBlockBytes;
  static_assert(VectorStore::kWriteRun % kBlockBytes == 0);
  // One run filled while earlier ones are written by helper threads, so that the writing overlaps the
  // reading of the database; several in flight, so that a write slowed by the machine (fresh page-cache
  // pages cost most where memory is backed lazily) holds up the reading only when the writes fall behind.
  static constexpr size_t kRunsInFlight = 3;
  std::unique_ptr<float[]> staging_;
  size_t staged_first_ = SIZE_MAX;  // the first block staged
  size_t staged_blocks_ = 0;
  struct PendingWrite {
    uint64_t offset = 0;
    size_t bytes = 0;
    std::unique_ptr<float[]> run;
    std::future<bool> written;  // false: the file took it not, the mapping must; after `run`: ends first
  };
  void settle(PendingWrite& write);
  size_t runs_begun_ = 0;
  std::array<PendingWrite, kRunsInFlight> pending_;  // declared last: ends (waits) before the rest goes
};

}  // namespace db::detail
