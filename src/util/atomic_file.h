// Replacing a file's content in one step: readers, and a crash, see the old bytes or the new ones.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string_view>

namespace util {

// Writes the bytes to a hidden temporary file beside `path`, flushes it to disk and renames it over
// `path`. An existing file's permission bits are kept; a link at `path` is replaced, never written
// through. The error is the system's text.
util::Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that must not exist yet: nothing at `path` (not even a link) is ever replaced.
// 0, or the errno of the failed step (EEXIST when the name is taken).
int create_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace util
