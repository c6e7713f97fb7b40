// util::FileReplacement: a file written under a hidden temporary name in its destination's folder and
// renamed over the destination only once it is whole, so a failed write never leaves a partial file behind.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace util {

class FileReplacement {
 public:
  // Creates the temporary file; on failure every later call fails with the system's text.
  explicit FileReplacement(std::filesystem::path destination);
  ~FileReplacement();  // removes the temporary file unless committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Appends bytes; the first failure sticks.
  Status write(std::string_view bytes);
  // Flushes, closes and renames the file over the destination (replacing what is there).
  Status commit();

 private:
  std::filesystem::path destination_;
  std::string tmp_;
  int fd_ = -1;
  int error_ = 0;
  bool committed_ = false;
};

// The whole text written to `destination` through a FileReplacement.
Status replace_file_contents(const std::filesystem::path& destination, std::string_view text);

}  // namespace util
