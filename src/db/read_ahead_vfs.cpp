#include "db/read_ahead_vfs.h"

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
  sqlite3_file base;
  sqlite3_file* real;
  bool ahead;
  unsigned clock;
  sqlite3_int64 last_at;
  Run runs[kRuns];
  void forget() {
    for (Run& r : runs) r.len = 0;
  }
};

sqlite3_vfs* g_real = nullptr;
sqlite3_io_methods g_methods;

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return as_file(f)->real; }

int x_close(sqlite3_file* f) {
  File* file = as_file(f);
  const int rc = file->real->pMethods->xClose(file->real);
  for (Run& r : file->runs) r.~Run();
  return rc;
}

int x_read(sqlite3_file* f, void* out, int amt, sqlite3_int64 at) {
  File* file = as_file(f);
  sqlite3_file* real = file->real;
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

int x_write(sqlite3_file* f, const void* in, int amt, sqlite3_int64 at) {
  as_file(f)->forget();
  return real_of(f)->pMethods->xWrite(real_of(f), in, amt, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  as_file(f)->forget();
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) {
  as_file(f)->forget();
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
  as_file(f)->forget();
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  as_file(f)->forget();
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  as_file(f)->forget();
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int amt, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, amt, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = as_file(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK || !file->real->pMethods) return rc;
  // The methods this layer offers follow the version of those it wraps.
  if (file->real->pMethods->iVersion < g_methods.iVersion) {
    file->real->pMethods->xClose(file->real);
    return SQLITE_CANTOPEN;
  }
  for (Run& r : file->runs) new (&r) Run();
  file->ahead = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  file->clock = 0;
  file->last_at = 0;
  file->base.pMethods = &g_methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) { return g_real->xDlSym(g_real, handle, name); }
void x_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

const char* read_ahead_vfs() {
  static constexpr const char* kName = "lirvex-read-ahead";
  static sqlite3_vfs vfs;
  static bool ready = false;
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real || g_real->iVersion < 2) return;
    g_methods = {};
    g_methods.iVersion = 3;
    g_methods.xClose = x_close;
    g_methods.xRead = x_read;
    g_methods.xWrite = x_write;
    g_methods.xTruncate = x_truncate;
    g_methods.xSync = x_sync;
    g_methods.xFileSize = x_file_size;
    g_methods.xLock = x_lock;
    g_methods.xUnlock = x_unlock;
    g_methods.xCheckReservedLock = x_check_reserved;
    g_methods.xFileControl = x_file_control;
    g_methods.xSectorSize = x_sector_size;
    g_methods.xDeviceCharacteristics = x_device;
    g_methods.xShmMap = x_shm_map;
    g_methods.xShmLock = x_shm_lock;
    g_methods.xShmBarrier = x_shm_barrier;
    g_methods.xShmUnmap = x_shm_unmap;
    g_methods.xFetch = x_fetch;
    g_methods.xUnfetch = x_unfetch;
    vfs = {};
    vfs.iVersion = 2;
    vfs.szOsFile = int(sizeof(File)) + g_real->szOsFile;
    vfs.mxPathname = g_real->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    ready = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return ready ? kName : nullptr;
}

}  // namespace db::detail
