/*
 * Forwards ZIP work to a table of functions in a separately loaded module and turns the plain
 * results into Result and Status values. When the module cannot be had, both calls return that
 * error and touch no archive.
 */
#include "util/zip_archive.h"

#include "util/private_module.h"
#include "util/zip_module.h"

namespace util::zip {
namespace {

util::Result<const detail::ZipEntry*> module() {
  return kept_module<detail::ZipEntry>(detail::kZipModuleFile, detail::kZipModuleEntry,
                                       "the zip reader");
}

}  // namespace

util::Result<Entry> read_entry(util::UniqueFd fd, const std::string& name, std::size_t max_bytes) {
  auto opened = module();
  if (!opened) return std::move(opened).take_error();
  Entry entry;
  // release() hands the descriptor to the module for good; on the early return above, fd still
  // owns it and closes it.
  entry.status = (*opened)->read_entry(fd.release(), name.c_str(), max_bytes, &entry.content, &entry.error);
  return entry;
}

util::Status extract(const std::filesystem::path& archive, const std::filesystem::path& folder) {
  auto opened = module();
  if (!opened) return std::move(opened).take_error();
  std::string error;
  if (!(*opened)->extract(archive.c_str(), folder.c_str(), &error)) return util::err(error);
  return {};
}

}  // namespace util::zip
