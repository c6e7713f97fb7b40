/*
 * Opens a shared module, looks up a symbol in it and calls that with this build's identity, each
 * step a function built on the previous one. Opened handles are not closed here, even when a later
 * step fails, so what is handed out stays mapped.
 */
#include "util/private_module.h"

#include "util/build_identity.h"

#include <dlfcn.h>

#include <system_error>
#include <vector>

namespace util {

std::filesystem::path executable_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

const char* build_identity() { return kThisBuild; }

util::Result<void*> open_private_module(const char* file, ModuleSearch search) {
  std::vector<std::filesystem::path> folders{executable_dir()};
  // The symbol is weak: its address is null when no program defines it, so the address is tested
  // before the value is read.
  if (search == ModuleSearch::BesideExecutableOrBuild && &lirvex_module_build_dir != nullptr) {
    folders.emplace_back(lirvex_module_build_dir);
  }
  std::string reason;
  for (const auto& folder : folders) {
    const std::filesystem::path path = folder / file;
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    const char* why = dlerror();
    // A later folder's reason wins only if the file exists there, since that says more than a
    // missing file.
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

util::Result<const void*> private_module_entry(const char* file, const char* symbol, ModuleSearch search) {
  auto function = private_module_function(file, symbol, search);
  if (!function) return std::move(function).take_error();
  // The entry answers null to a build other than its own.
  if (const void* table = reinterpret_cast<ModuleEntryFn>(*function)(kThisBuild)) return table;
  return util::err(std::string(file) + " is of another build");
}

}  // namespace util
