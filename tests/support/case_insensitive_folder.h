// A folder on a file system that ignores letter case in names, as exFAT, FAT and NTFS vaults do: an ext4 image
// with case folding, mounted through a loop device (root only). Unmounted and removed when the test ends.
#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace testsupport {

class CaseInsensitiveFolder {
 public:
  CaseInsensitiveFolder();
  ~CaseInsensitiveFolder();
  CaseInsensitiveFolder(const CaseInsensitiveFolder&) = delete;
  CaseInsensitiveFolder& operator=(const CaseInsensitiveFolder&) = delete;

  bool ready() const { return why_not_.empty(); }
  // Why there is none on this machine (no root, no loop devices, a kernel without case folding).
  const std::string& why_not() const { return why_not_; }
  // An empty folder in which "a" and "A" name one file.
  const std::filesystem::path& path() const { return folder_; }

 private:
  TempDir dir_;
  std::filesystem::path mount_point_;
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace testsupport
