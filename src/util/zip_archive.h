// util::zip: ZIP archives through libzip. libzip and the bzip2 and zlib it pulls in are needed only for Word
// documents and downloaded tools, so they live in liblirvex_zip.so, opened at the first archive.
#pragma once

#include "util/result.h"
#include "util/unique_fd.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace util::zip {

enum class EntryRead : int { Ok = 0, NotArchive = 1, NoEntry = 2, Unreadable = 3, TooLarge = 4 };

struct Entry {
  EntryRead status = EntryRead::Ok;
  std::string content;  // with Ok
  std::string error;    // libzip's reason with NotArchive and Unreadable
};

// The entry `name` of the archive open on `fd`, read only while it unpacks to at most `max_bytes`. An error only
// when the module could not be loaded.
util::Result<Entry> read_entry(util::UniqueFd fd, const std::string& name, std::size_t max_bytes);

// Unpacks `archive` into `folder`: only names that stay inside it, no symbolic links made, and a link already in
// the way replaced rather than written through.
util::Status extract(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace util::zip
