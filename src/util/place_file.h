// util::place_without_replacing: moves a finished temporary file to its final name only when nothing is
// there yet, on file systems with and without an exclusive rename.
#pragma once

#include <filesystem>
#include <string_view>

namespace util {

// The hidden temporary name a new file has in its folder until it is placed (followed by six letters or digits).
inline constexpr std::string_view kCopyPrefix = ".lirvex-copy-";

// 0 on success, else the errno value (EEXIST: the name is taken, choose another).
int place_without_replacing(const std::filesystem::path& tmp, const std::filesystem::path& dest);

// Its hard-link step on its own (link, then unlink `tmp`), for file systems that refuse the exclusive rename.
int link_then_unlink(const std::filesystem::path& tmp, const std::filesystem::path& dest);

}  // namespace util

#include "util/result.h"

#include <sys/types.h>

#include <functional>
#include <string>

namespace util {

// The errno form of write_new_file below: the placed path, or the errno value with an empty path.
struct Placed {
  std::filesystem::path path;
  int error = 0;
};
Placed place_new_file(const std::filesystem::path& folder, const std::function<std::filesystem::path()>& choose,
                      const std::function<int(int fd)>& write, mode_t mode);

// Writes a new file into `folder` under a hidden temporary name (which the watcher and indexer skip), then
// places it under the path `choose` gives, choosing again while that name is taken; a file already there is
// never replaced. `write` fills the open descriptor and returns 0 or an errno value. The error is the
// system's text.
util::Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder,
                                                   const std::function<std::filesystem::path()>& choose,
                                                   const std::function<int(int fd)>& write);
// `write` for a text.
std::function<int(int fd)> write_text(const std::string& text);
// Copies every byte from one descriptor to the other; 0 or the errno value.
int copy_bytes(int from, int to);
// `write` for a copy of another file's bytes.
std::function<int(int fd)> write_copy_of(const std::filesystem::path& source);

}  // namespace util
