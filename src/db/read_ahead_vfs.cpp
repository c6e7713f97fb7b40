#include "db/read_ahead_vfs.h"

#include "db/vfs_layer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace db::detail {
namespace {

constexpr int kRun = 256 << 10;
constexpr int kRuns = 16;  // the engine's reads of a table wander about the newest run

// The run read ahead is trusted only within one read transaction: the engine locks the shared memory of
// the write-ahead log (or the file itself) as a transaction begins and ends, and every lock, write or
// control call forgets the run. Within a transaction the pages the engine takes from the database file
// do not change: a checkpoint writes only pages whose newer version the reader takes from the log.
// Only reads near the one before fill a run: an index's pages lie scattered, a table's mostly in order.
struct Run {
  std::unique_ptr<char[]> bytes;
  sqlite3_int64 at = 0;
  int len = 0;
  unsigned used = 0;  // when last read from
};

struct File {
  vfs_layer::LayerFile layer;
  bool ahead;
  unsigned clock;
  sqlite3_int64 last_at;
  Run runs[kRuns];
  void forget() {
    for (Run& r : runs) r.len = 0;
  }
};

// Process-wide because the engine's VFS table is: a layer is registered once, by name, for every connection.
vfs_layer::Layer g_layer;
sqlite3_io_methods g_methods;
sqlite3_io_methods g_plain;  // what the layer passes on unchanged

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
using vfs_layer::real_of;

int x_close(sqlite3_file* f) {
  File* file = as_file(f);
  const int rc = g_plain.xClose(f);
  for (Run& r : file->runs) r.~Run();
  return rc;
}

int x_read(sqlite3_file* f, void* out, int amt, sqlite3_int64 at) {
  File* file = as_file(f);
  sqlite3_file* real = real_of(f);
  if (!file->ahead || amt > kRun) return real->pMethods->xRead(real, out, amt, at);
  const bool near = at > file->last_at - 2 * kRun && at < file->last_at + 2 * kRun;
  file->last_at = at;
  ++file->clock;
  Run* oldest = &file->runs[0];
  for (Run& r : file->runs) {
    if (at >= r.at && at + amt <= r.at + r.len) {
      r.used = file->clock;
      std::memcpy(out, r.bytes.get() + (at - r.at), size_t(amt));
      return SQLITE_OK;
    }
    if (r.used < oldest->used) oldest = &r;
  }
  // A run on a boundary of its size: the pages just behind the one asked for come with it.
  const sqlite3_int64 start = at / kRun * kRun;
  sqlite3_int64 size = 0;
  if (!near || at + amt > start + kRun || real->pMethods->xFileSize(real, &size) != SQLITE_OK || at + amt > size)
    return real->pMethods->xRead(real, out, amt, at);  // the engine's own handling of a short read
  Run& run = *oldest;
  const int len = int(std::min<sqlite3_int64>(kRun, size - start));
  if (!run.bytes) run.bytes.reset(new (std::nothrow) char[kRun]);
  run.len = 0;
  if (!run.bytes || real->pMethods->xRead(real, run.bytes.get(), len, start) != SQLITE_OK)
    return real->pMethods->xRead(real, out, amt, at);
  run.at = start;
  run.len = len;
  run.used = file->clock;
  std::memcpy(out, run.bytes.get() + (at - start), size_t(amt));
  return SQLITE_OK;
}

// Every lock, write or control call forgets the runs, then passes on.
int x_write(sqlite3_file* f, const void* in, int amt, sqlite3_int64 at) {
  as_file(f)->forget();
  return g_plain.xWrite(f, in, amt, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  as_file(f)->forget();
  return g_plain.xTruncate(f, size);
}
int x_lock(sqlite3_file* f, int level) {
  as_file(f)->forget();
  return g_plain.xLock(f, level);
}
int x_unlock(sqlite3_file* f, int level) {
  as_file(f)->forget();
  return g_plain.xUnlock(f, level);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  as_file(f)->forget();
  return g_plain.xFileControl(f, op, arg);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  as_file(f)->forget();
  return g_plain.xShmLock(f, offset, n, flags);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  const int rc = vfs_layer::open_real(g_layer.real, int(sizeof(File)), name, f, flags, out_flags, &g_methods);
  if (rc != SQLITE_OK) return rc;
  File* file = as_file(f);
  for (Run& r : file->runs) new (&r) Run();
  file->ahead = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  file->clock = 0;
  file->last_at = 0;
  return SQLITE_OK;
}

}  // namespace

const char* read_ahead_vfs() {
  static constexpr const char* kName = "lirvex-read-ahead";
  static bool ready = false;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!vfs_layer::make_layer(g_layer, kName, int(sizeof(File)), x_open)) return;
    g_plain = vfs_layer::pass_through_methods();
    g_methods = g_plain;
    g_methods.xClose = x_close;
    g_methods.xRead = x_read;
    g_methods.xWrite = x_write;
    g_methods.xTruncate = x_truncate;
    g_methods.xLock = x_lock;
    g_methods.xUnlock = x_unlock;
    g_methods.xFileControl = x_file_control;
    g_methods.xShmLock = x_shm_lock;
    ready = sqlite3_vfs_register(&g_layer.vfs, 0) == SQLITE_OK;
  });
  return ready ? kName : nullptr;
}

}  // namespace db::detail
