// util::open_private_module: the program's own shared modules (liblirvex_*.so), opened when first needed so
// that a process that never needs them does not map their libraries. Each module exports one entry that takes
// the caller's build identity and hands out its table only to a caller of its own build.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

// A program of the build tree (a test or benchmark) may define this with the folder the build writes the
// modules to; programs that do not (the application) look beside their executable only.
extern "C" const char* const lirvex_module_build_dir __attribute__((weak));

namespace util {

enum class ModuleSearch {
  BesideExecutable,         // only the executable's own folder
  BesideExecutableOrBuild,  // then the build tree's folder, for a program that names one (see above)
};

// The folder of the running executable.
std::filesystem::path executable_dir();

// This build's identity (made when the build was configured; never derived from sizes).
const char* build_identity();

// dlopen of `file` (RTLD_NOW | RTLD_LOCAL) from the folders of `search`; the error names the loader's reason.
util::Result<void*> open_private_module(const char* file, ModuleSearch search);

// The exported function `symbol` of the module `file`, opened as above; the error names what failed.
util::Result<void*> private_module_function(const char* file, const char* symbol, ModuleSearch search);

// A module's one export: its table for a caller of its own build, else null.
using ModuleEntryFn = const void* (*)(const char* build);

// The table that the entry `symbol` of `file` hands out to this build; "<file> is of another build" when the
// module was built by another one.
util::Result<const void*> private_module_entry(const char* file, const char* symbol, ModuleSearch search);

// The outcome of opening a module, decided by the first get() and kept: later calls neither open again nor retry
// a failure.
template <typename Table>
class OpenedOnce {
 public:
  // `open` gives the table or says why there is none.
  template <typename Open>
  util::Result<const Table*> get(Open&& open) {
    std::call_once(once_, [&] {
      util::Result<Table> opened = open();
      if (!opened) {
        failure_ = std::move(opened).take_error();
        return;
      }
      table_ = std::move(opened).value();
      ok_ = true;
    });
    if (!ok_) return failure_;
    return &table_;
  }

 private:
  std::once_flag once_;
  Table table_{};
  bool ok_ = false;
  util::Error failure_;
};

// A private module's table, opened by the first get() and kept for the life of the process.
template <class Entry>
class PrivateModule {
 public:
  // `what` names the module in errors: "<what> could not be loaded: <reason>".
  PrivateModule(const char* file, const char* symbol, const char* what) : file_(file), symbol_(symbol), what_(what) {}

  util::Result<const Entry*> get() {
    auto table = opened_.get([this]() -> util::Result<const Entry*> {
      auto entry = private_module_entry(file_, symbol_, ModuleSearch::BesideExecutableOrBuild);
      if (!entry) return util::err(std::string(what_) + " could not be loaded: " + entry.error());
      return static_cast<const Entry*>(*entry);
    });
    if (!table) return std::move(table).take_error();
    return **table;
  }

 private:
  const char* file_;
  const char* symbol_;
  const char* what_;
  OpenedOnce<const Entry*> opened_;
};

// The one way a module is held: opened at the first call and kept for the life of the process, past the end of
// main too, since objects of static storage may still release what they hold through it. One per Table type:
// `open` gives the table (a library's functions, bound by hand) or says why there is none.
template <typename Table>
OpenedOnce<Table>& kept_slot() {
  static auto* kept = new OpenedOnce<Table>();
  return *kept;
}

template <typename Table, typename Open>
util::Result<const Table*> kept_module(Open&& open) {
  return kept_slot<Table>().get(std::forward<Open>(open));
}

// The same for one of the program's own modules (its entry's table). One per Entry type.
template <typename Entry>
util::Result<const Entry*> kept_module(const char* file, const char* symbol, const char* what) {
  static auto* opened = new PrivateModule<Entry>(file, symbol, what);
  return opened->get();
}

}  // namespace util
