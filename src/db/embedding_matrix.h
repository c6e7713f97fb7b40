// The stored embeddings held in memory as one float32 matrix, so that a semantic search scores contiguous
// rows instead of stepping the chunks table (db-internal; used under the database handle's lock only).
#pragma once

#include "db/statement.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace db::detail {

// Installs the small change log that lets a process see which chunk and file rows others changed. Older
// databases get it at open; it keeps only the latest entries.
util::Status install_change_log(sqlite3* conn);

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

class EmbeddingMatrix {
 public:
  static constexpr size_t kWidth = 384;  // the embedder's vectors; rows of other lengths are kept aside

  EmbeddingMatrix() = default;
  ~EmbeddingMatrix();
  EmbeddingMatrix(const EmbeddingMatrix&) = delete;
  EmbeddingMatrix& operator=(const EmbeddingMatrix&) = delete;

  // Brings the copy in step with what `conn` sees: a whole load the first time, afterwards only the rows
  // that changed since (own writes and other processes' commits alike).
  util::Status sync(sqlite3* conn);
  // The same inside the caller's read transaction, with the change stamp the caller read before it began
  // (a stamp read inside could name commits the transaction does not see).
  util::Status sync(sqlite3* conn, const ChangeStamp& before);
  // The writer's hook, after its statements: keeps a loaded copy in step, and does nothing before the
  // first search. Inside a transaction it waits (the writes may yet roll back; the next search catches up).
  // A failure only drops the copy (the write itself stands); the next search loads it again.
  void follow(sqlite3* conn);

  // The rows the query "chunks joined to files where the embedding is not NULL" gives, in its order,
  // scored by cosine similarity; a row that such a read would reject fails the scan with its read error.
  util::Result<MatrixScan> scan(const std::vector<float>& q, const std::vector<std::filesystem::path>& roots,
                                size_t keep);

  size_t live_rows() const { return rows_.size() - dead_; }
  size_t bytes_reserved() const { return capacity_blocks_ * kBlockFloats * sizeof(float); }

 private:
  static constexpr size_t kBlock = 32;  // rows per block; a block stores element i of its rows together
  static constexpr size_t kBlockFloats = kBlock * kWidth;
  enum Kind : uint8_t { kMatrix, kAside, kDead };

  struct Row {
    int64_t chunk_id = 0;
    int64_t chunk_index = 0;
    uint32_t slot = 0;
    float norm_sq = 0.0f;  // sum of squares in index order: it does not depend on the query
    Kind kind = kMatrix;
    uint8_t fault_col = 0;  // first chunk column a reader would reject (0: none)
    uint8_t fault_type = 0;
  };
  struct Slot {  // one file id as the join sees it
    std::string id;
    int id_type = 0;
    bool exists = false;
    int name_type = 0;
    int path_type = 0;
    std::string path;
    bool inside_known = false;  // lies under the current roots (only positive answers are remembered)
  };

  util::Status load(sqlite3* conn);
  util::Status catch_up(sqlite3* conn, bool& reload);
  util::Result<uint32_t> slot_for(sqlite3* conn, int type, std::string_view bytes);
  util::Status refresh_slot(sqlite3* conn, uint32_t slot);
  util::Status put_row(size_t r, void* statement);
  bool grow(size_t rows);
  void compact();
  void clear();
  float* row_lane(size_t r) { return values_ + (r / kBlock) * kBlockFloats + r % kBlock; }
  ptrdiff_t find_row(int64_t chunk_id) const;

  bool loaded_ = false;
  ChangeStamp stamp_;  // the database state the copy was last brought in step with
  int64_t last_seq_ = 0;  // change-log entries up to here are applied
  int64_t max_id_ = 0;    // chunk ids up to here are known

  float* values_ = nullptr;  // blocks of kBlock rows; grown with realloc so that growing rarely copies
  size_t capacity_blocks_ = 0;
  std::vector<Row> rows_;  // ordered by chunk id
  size_t dead_ = 0;
  size_t faulty_ = 0;  // live rows with a fault
  std::unordered_map<int64_t, std::vector<float>> aside_;  // rows whose length is not kWidth, by chunk id
  std::vector<Slot> slots_;
  std::unordered_map<std::string, uint32_t> slot_of_;  // storage type byte + id bytes
  std::vector<std::filesystem::path> roots_;
};

}  // namespace db::detail
