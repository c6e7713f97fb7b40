/*
 * Puts a layer between SQLite and its default file system. make_layer() copies the default VFS and
 * swaps in the caller's open function; open_real() then opens the real file in the same memory
 * block, behind the layer's own struct. The table from pass_through_methods() forwards each file
 * call to that real file, so a layer need only replace the entries it wants to change.
 */
#include "db/vfs_layer.h"

namespace db::vfs_layer {
namespace {

// Closes the real file but frees nothing: both structs lie in the one block that SQLite allocated.
int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* out, int amt, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), out, amt, at);
}
int x_write(sqlite3_file* f, const void* in, int amt, sqlite3_int64 at) {
  return real_of(f)->pMethods->xWrite(real_of(f), in, amt, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// The shared-memory calls came with version 2 of the methods and fetch with version 3; the version
// check in open_real() keeps these pointers from being missing.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int amt, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, amt, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

}  // namespace

sqlite3_io_methods pass_through_methods() {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device;
  m.xShmMap = x_shm_map;
  m.xShmLock = x_shm_lock;
  m.xShmBarrier = x_shm_barrier;
  m.xShmUnmap = x_shm_unmap;
  m.xFetch = x_fetch;
  m.xUnfetch = x_unfetch;
  return m;
}

// On false, layer.vfs is left as it was, though layer.real may already be set. The name is kept as
// a pointer, so it must outlive the layer.
bool make_layer(Layer& layer, const char* name, int layer_bytes,
                int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*)) {
  layer.real = sqlite3_vfs_find(nullptr);
  if (!layer.real || layer.real->iVersion < 2) return false;
  // Every other call of the file system goes to the default one's own functions, which read only what its
  // struct carries (its app data included), so a copy of it serves.
  layer.vfs = *layer.real;
  layer.vfs.zName = name;
  // SQLite allocates this much per file: with layer_bytes 32 and a real size of 120, it is 152,
  // and the real file starts at byte 32.
  layer.vfs.szOsFile = layer_bytes + layer.real->szOsFile;
  layer.vfs.pNext = nullptr;
  layer.vfs.xOpen = open;
  return true;
}

// Needs the layer_bytes given to make_layer(), a value that keeps the real struct aligned. The
// methods table is kept by pointer and must outlive the open file.
int open_real(sqlite3_vfs* real, int layer_bytes, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags, const sqlite3_io_methods* methods) {
  LayerFile* layer = layer_of(file);
  layer->base.pMethods = nullptr;
  layer->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + layer_bytes);
  // Cleared so that the test after xOpen tells whether the real file system set it, which it may
  // do even when the open fails.
  layer->real->pMethods = nullptr;
  const int rc = real->xOpen(real, name, layer->real, flags, out_flags);
  if (!layer->real->pMethods) return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  // SQLite closes only a file whose methods it was given: anything else is closed here.
  if (rc != SQLITE_OK || layer->real->pMethods->iVersion < methods->iVersion) {
    layer->real->pMethods->xClose(layer->real);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // Set last, once the real file is known to be usable: from here on SQLite will call xClose.
  layer->base.pMethods = methods;
  return SQLITE_OK;
}

}  // namespace db::vfs_layer
