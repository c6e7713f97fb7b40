// Replacing a file's content in one step: readers, and a crash, see the old bytes or the new ones.
#pragma once

#include "util/result.h"

#include "util/unique_fd.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace util {

// Writes the bytes to a hidden temporary file beside `path`, flushes it to disk and renames it over
// `path`. An existing file's permission bits are kept; a link at `path` is replaced, never written
// through. The error is the system's text.
util::Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that must not exist yet: nothing at `path` (not even a link) is ever replaced.
// 0, or the errno of the failed step (EEXIST when the name is taken).
int create_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// replace_file_atomically for bytes that arrive in pieces and are never held whole: each piece goes to
// the hidden temporary file at once, and commit() renames it over the destination (a new file, not keeping
// the old one's permission bits). A writer dropped before commit() leaves nothing behind.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path destination);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The first failure (also of creating the temporary file) sticks; its text is the system's.
  util::Status write(std::string_view bytes);
  util::Status commit();

 private:
  std::filesystem::path destination_;
  std::filesystem::path tmp_;
  UniqueFd fd_;
  int error_ = 0;
  bool committed_ = false;
};

// A hidden temporary file of this module (".{name}.tmp-{pid}-{n}") whose writing process no longer exists:
// what a writer killed before its rename leaves behind. Only regular files; a living writer's is kept.
bool is_abandoned_temporary(const std::filesystem::path& path);

// Removes the abandoned temporaries at any depth below `root` (links followed only where they stay inside
// it; folders for which `skip_folder` holds are not entered). Returns how many were removed.
size_t remove_abandoned_temporaries(const std::filesystem::path& root,
                                    const std::function<bool(const std::filesystem::path&)>& skip_folder);

}  // namespace util
