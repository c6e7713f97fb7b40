#include "support/full_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace testsupport::full_disk {

namespace {

std::atomic<bool> g_full{false};
std::atomic<unsigned long> g_refused{0};
sqlite3_vfs* g_real = nullptr;

// The layer's file: its own methods first, the real file's storage right behind it.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) { return real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK; }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), buf, n, off); }
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (g_full.load()) {
    ++g_refused;
    return SQLITE_FULL;
  }
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

const sqlite3_io_methods kMethods = {
    3,         x_close,       x_read,       x_write,    x_truncate, x_sync,      x_file_size,   x_lock,    x_unlock,
    x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,  x_shm_lock,  x_shm_barrier, x_shm_unmap,
    x_fetch,   x_unfetch,
};

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->real->pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // A real file of an older method version would lack what the layer forwards to: SQLite then gets it as is.
  file->base.pMethods = file->real->pMethods && file->real->pMethods->iVersion >= 3 ? &kMethods : nullptr;
  if (file->real->pMethods && !file->base.pMethods) file->real->pMethods->xClose(file->real);
  if (rc == SQLITE_OK && !file->base.pMethods) rc = SQLITE_CANTOPEN;
  return rc;
}

sqlite3_vfs g_layer{};

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    g_layer = *g_real;
    g_layer.zName = "lirvex-test-full-disk";
    g_layer.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_layer.pNext = nullptr;
    g_layer.xOpen = x_open;
    sqlite3_vfs_register(&g_layer, 1);
  });
}

void set_full(bool full) { g_full.store(full); }

unsigned long refused_writes() { return g_refused.load(); }

}  // namespace testsupport::full_disk
