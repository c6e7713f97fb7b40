// db::vfs_layer: the pass-through part of a SQLite file layer over the default file system. A layer's file
// struct begins with LayerFile, the real file's storage follows it; the layer takes the pass-through methods
// and replaces only the calls it changes.
#pragma once

#include <sqlite3.h>

namespace db::vfs_layer {

struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default file system's file, stored right behind the layer's own struct
};

inline LayerFile* layer_of(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f); }
inline sqlite3_file* real_of(sqlite3_file* f) { return layer_of(f)->real; }

// Version 3 methods that hand every call to the real file.
sqlite3_io_methods pass_through_methods();

// The default file system under a new name, with `open` as its xOpen and room for a layer file of
// `layer_bytes` before the real one; false when there is no default file system of version 2 or later.
struct Layer {
  sqlite3_vfs vfs;
  sqlite3_vfs* real;
};
bool make_layer(Layer& layer, const char* name, int layer_bytes,
                int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*));

// Opens the real file with `real` in the storage right behind the layer's `layer_bytes`, and on success hands
// the layer's `methods` to SQLite. A real file whose methods are older than the layer's (it would lack what the
// layer passes on) is closed again: SQLITE_CANTOPEN.
int open_real(sqlite3_vfs* real, int layer_bytes, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags, const sqlite3_io_methods* methods);

}  // namespace db::vfs_layer
