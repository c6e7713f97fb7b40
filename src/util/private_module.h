// util::open_private_module: the program's own shared modules (liblirvex_*.so), opened when first needed so
// that a process that never needs them does not map their libraries.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

namespace util {

enum class ModuleSearch {
  BesideExecutable,         // only the executable's own folder
  BesideExecutableOrBuild,  // then the build tree's output folder (test programs live below it)
};

// The folder of the running executable.
std::filesystem::path executable_dir();

// dlopen of `file` (RTLD_NOW | RTLD_LOCAL) from the folders of `search`; the error names the loader's reason.
util::Result<void*> open_private_module(const char* file, ModuleSearch search);

// The exported function `symbol` of the module `file`, opened as above; the error names what failed.
util::Result<void*> private_module_function(const char* file, const char* symbol, ModuleSearch search);

// A module whose one export hands out its function table for the caller's layout stamp (null when the module
// is of another build), opened by the first get() and kept for the life of the process.
template <class Entry>
class PrivateModule {
 public:
  // `what` names the module in errors: "<what> could not be loaded: <reason>".
  PrivateModule(const char* file, const char* symbol, std::size_t layout, const char* what)
      : file_(file), symbol_(symbol), layout_(layout), what_(what) {}

  util::Result<const Entry*> get() {
    std::call_once(once_, [this] {
      auto function = private_module_function(file_, symbol_, ModuleSearch::BesideExecutableOrBuild);
      if (!function) failure_ = function.error();
      else if (!(entry_ = reinterpret_cast<const Entry* (*)(std::size_t)>(*function)(layout_)))
        failure_ = std::string(file_) + " is of another build";
    });
    if (!entry_) return util::err(std::string(what_) + " could not be loaded: " + failure_);
    return entry_;
  }

 private:
  const char* file_;
  const char* symbol_;
  std::size_t layout_;
  const char* what_;
  std::once_flag once_;
  const Entry* entry_ = nullptr;
  std::string failure_;
};

// The one way a module is held: opened at the first call and kept for the life of the process, past the end of
// main too, since objects of static storage may still release what they hold through it. One per Entry type.
template <typename Entry>
util::Result<const Entry*> kept_module(const char* file, const char* symbol, std::size_t layout, const char* what) {
  static auto* opened = new PrivateModule<Entry>(file, symbol, layout, what);
  return opened->get();
}

}  // namespace util
