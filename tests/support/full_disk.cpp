/*
 * Puts a layer in front of SQLite's default file system that can refuse writes. x_open hands
 * g_methods to open_real, so a write to a file opened this way reaches x_write, which answers
 * SQLITE_FULL while g_full is set and otherwise forwards to the real file. The flag and the
 * counter are atomics because databases may write from several threads.
 */
#include "support/full_disk.h"

#include "db/vfs_layer.h"

#include <atomic>
#include <mutex>

namespace testsupport::full_disk {

namespace {

std::atomic<bool> g_full{false};
std::atomic<unsigned long> g_refused{0};
db::vfs_layer::Layer g_layer;
sqlite3_io_methods g_methods;

int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (g_full.load()) {
    ++g_refused;
    return SQLITE_FULL;
  }
  return db::vfs_layer::real_of(f)->pMethods->xWrite(db::vfs_layer::real_of(f), buf, n, off);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  return db::vfs_layer::open_real(g_layer.real, int(sizeof(db::vfs_layer::LayerFile)), name, f, flags, out_flags,
                                  &g_methods);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_methods = db::vfs_layer::pass_through_methods();
    g_methods.xWrite = x_write;
    if (db::vfs_layer::make_layer(g_layer, "lirvex-test-full-disk", int(sizeof(db::vfs_layer::LayerFile)), x_open)) {
      // Registered last and as the default (the 1), so no database can open through the layer
      // before its method table is filled.
      sqlite3_vfs_register(&g_layer.vfs, 1);
    }
  });
}

void set_full(bool full) { g_full.store(full); }

unsigned long refused_writes() { return g_refused.load(); }

}  // namespace testsupport::full_disk
