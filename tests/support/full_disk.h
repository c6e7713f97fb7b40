// A disk that tests can fill: the SQLite databases opened after install() write through a layer over the
// default file system whose writes fail as on a full disk (SQLITE_FULL) while set_full(true) holds.
#pragma once

namespace testsupport::full_disk {

// Registers the layer as SQLite's default file system (once per process).
void install();
void set_full(bool full);
// Writes refused so far (each try to store something while full).
unsigned long refused_writes();

// Fills the disk for its lifetime.
class Scoped {
 public:
  Scoped() { set_full(true); }
  ~Scoped() { set_full(false); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};

}  // namespace testsupport::full_disk
