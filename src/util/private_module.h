// util::open_private_module: the program's own shared modules (liblirvex_*.so), opened when first needed so
// that a process that never needs them does not map their libraries.
#pragma once

#include "util/result.h"

#include <filesystem>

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

}  // namespace util
