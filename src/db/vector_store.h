// db::detail::VectorStore: the memory behind the search copy of the vectors. Shared, it is a file beside
// the database that every process maps read-only, so the page cache holds one copy for all of them;
// private, it is this process's own memory, for a database whose folder cannot hold a shared one. The
// layout is the same either way: a header page, then from 2 MiB on segments that grow in place.
//
// A shared store is changed only through write calls on the file, never through a mapping of it: on a
// copy-on-write file system, a write through a mapping that finds no free block ends the process.
#pragma once

#include "util/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

namespace db::detail {

class VectorStore {
 public:
  enum Segment : int { kVectors, kRows, kSlots, kBytes, kAside, kSegments };
  // Writes of whole runs of this many bytes, on such boundaries from the first segment's start, leave
  // the store in huge pages of the page cache.
  static constexpr uint64_t kWriteRun = uint64_t(6) << 20;

  struct Header {
    char magic[8];
    uint32_t format;   // the layout of the header and the records (see EmbeddingMatrix::kFormat)
    uint32_t busy;     // set while a writer changes anything: seen under the lock, its writer died midway
    uint64_t valid;    // a whole copy, in step with the database at (last_seq, max_id)
    char boot[40];     // the boot that wrote it: pages of a machine that went down may be lost
    uint8_t token[16];  // the database's own identity
    uint64_t db_device, db_inode;  // the database file's: a copied database is another one
    uint64_t epoch;       // random, new with every full load: never the same twice
    uint64_t generation;  // moves on with every change
    int64_t last_seq, max_id;
    uint64_t rows, dead, faulty, slots, bytes_used, bytes_garbage, aside_used, aside_garbage;
    uint64_t offset[kSegments], capacity[kSegments];  // in bytes
    uint64_t size;                                    // of the whole store
    int64_t lineage_seq;   // the newest mark of the database's history the copy has passed (0: none)
    uint8_t lineage[16];
  };

  // A store in `file` of records in layout `format`, or nullptr when that file cannot be shared (a
  // network or unknown file system, no permission); the caller then keeps a private store.
  static std::unique_ptr<VectorStore> open_shared(const std::filesystem::path& file, uint32_t format);
  static std::unique_ptr<VectorStore> make_private(uint32_t format);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  bool shared() const { return fd_.valid(); }
  // Another program cut the file under a read of this mapping: what was read since it was mapped may be
  // zeros, and nothing of it is written into the file. The next refresh() maps the file anew.
  bool cut() const { return cut_.load(std::memory_order_acquire); }

  // The file lock every reader (shared) and writer (exclusive) of a shared store holds; a private store
  // needs none. Waits at most `wait`, less when `stop` is asked; false when the lock was not had.
  bool lock(bool exclusive, std::chrono::milliseconds wait, const std::stop_token& stop = {});
  void unlock();

  // Under the lock: maps what the file holds now. False when there is no usable header (a new, cut or
  // foreign file, or one of another layout): only a full load helps then.
  bool refresh();
  const Header& header() const { return *reinterpret_cast<const Header*>(base_); }
  Header& header() { return *reinterpret_cast<Header*>(base_); }
  template <class T>
  T* at(Segment s) {
    return reinterpret_cast<T*>(base_ + header().offset[s]);
  }
  uint64_t capacity(Segment s) const { return header().capacity[s]; }

  // Writers, under the exclusive lock: marks the store busy (in the file too) and makes the memory
  // writable (a private view, for a shared store). False when the file cannot be written.
  bool begin_write();
  // Clears the busy mark, moves the generation on and writes what changed into the file, the header
  // last; the store is read-only again. False when the file took it not: it then stays marked busy.
  bool end_write();
  // Inside a write: writes what changed so far into the file, so that write_file() may follow on any
  // part of it. False when the file took it not.
  bool flush();
  // Makes segment `s` hold at least `bytes`, keeping its contents (later segments move up). False when
  // the store cannot grow (no space on the file system, no memory).
  bool reserve(Segment s, uint64_t bytes);
  // Empties the store and lays it out anew with these capacities; the header keeps only its busy mark
  // and gets a new epoch.
  bool reset(const uint64_t (&capacity)[kSegments]);
  // Under the lock: maps the first `bytes` of segment `s` now and touches every page, so that the first
  // scan does not fault them in one by one (which costs the most where page tables are expensive to
  // change, as in virtual machines). Ends early once `stop` is requested (the database is closing).
  void prefault(Segment s, uint64_t bytes, const std::stop_token& stop = {});
  // Inside a write, for a shared store: writes `n` bytes at `offset` straight into the file, beside the
  // owner's other calls (which never touch those bytes). False when the file took it not, or for a
  // private store, whose memory the caller writes itself.
  bool write_file(uint64_t offset, const void* bytes, size_t n);

 private:
  VectorStore() = default;
  bool resize(uint64_t size);
  bool map(uint64_t size);
  bool write_changed(bool header_page);
  bool move_in_file(uint64_t from, uint64_t to, uint64_t bytes);
  void unmap();

  util::UniqueFd fd_;
  uint32_t format_ = 0;
  std::byte* base_ = nullptr;
  uint64_t mapped_ = 0;
  bool writing_ = false;  // a shared store's view is private and writable while a writer is at it
  std::atomic<bool> cut_{false};
};

}  // namespace db::detail
