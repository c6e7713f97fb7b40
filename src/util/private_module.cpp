#include "util/private_module.h"

#include <dlfcn.h>

#include <system_error>
#include <vector>

namespace util {

std::filesystem::path executable_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

util::Result<void*> open_private_module(const char* file, ModuleSearch search) {
  std::vector<std::filesystem::path> folders{executable_dir()};
  if (search == ModuleSearch::BesideExecutableOrBuild) folders.emplace_back(LIRVEX_MODULE_BUILD_DIR);
  std::string reason;
  for (const auto& folder : folders) {
    const std::filesystem::path path = folder / file;
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    const char* why = dlerror();
    if (reason.empty() || std::filesystem::exists(path)) reason = why ? why : path.string();
  }
  return util::err(reason);
}

util::Result<void*> private_module_function(const char* file, const char* symbol, ModuleSearch search) {
  auto module = open_private_module(file, search);
  if (!module) return module;
  if (void* function = dlsym(*module, symbol)) return function;
  return util::err(std::string(file) + " has no " + symbol);
}

}  // namespace util
