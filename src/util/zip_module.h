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

// What both sides hand each other, as this build lays it out; the module refuses a caller of another build.
inline constexpr std::size_t kZipLayout = 1 + 1000 * (sizeof(std::string) + 1000 * sizeof(EntryRead));

using ZipEntryFn = const ZipEntry* (*)(std::size_t layout);

inline constexpr const char* kZipModuleFile = "liblirvex_zip.so";
inline constexpr const char* kZipModuleEntry = "lirvex_zip_entry";

}  // namespace util::zip::detail
