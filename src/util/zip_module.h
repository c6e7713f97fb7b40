// The libzip side of util::zip, built as liblirvex_zip.so (util-internal).
#pragma once

#include "util/zip_archive.h"

#include <cstddef>
#include <string>

namespace util::zip::detail {

struct ZipEntry {
  // Takes `fd` over in every case.
  EntryRead (*read_entry)(int fd, const char* name, std::size_t max_bytes, std::string* content, std::string* error);
  // False with the reason in `error`.
  bool (*extract)(const char* archive, const char* folder, std::string* error);
};

// The module's entry hands its table only to a caller of its own build (util/private_module.h).
inline constexpr const char* kZipModuleFile = "liblirvex_zip.so";
inline constexpr const char* kZipModuleEntry = "lirvex_zip_entry_for_build";

}  // namespace util::zip::detail
