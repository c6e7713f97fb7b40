// util::PrivateFolder: a work folder of the program's own in the system temporary folder.
#pragma once

#include "util/result.h"
#include "util/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace util {

// A fresh folder "{parent}/{prefix}XXXXXX" (an unpredictable name, owner only, so nobody else can plant files
// or links in it), locked while this object holds it and removed with everything in it when dropped, unless
// kept. A folder of this kind that nobody holds the lock of was left by a process that ended mid-way.
class PrivateFolder {
 public:
  // `parent` empty: the system temporary folder. The error is the system's text.
  static Result<PrivateFolder> create(std::string_view prefix, const std::filesystem::path& parent = {});

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder and what is in it in place (and lets its lock go).
  void keep();

 private:
  PrivateFolder(std::filesystem::path path, UniqueFd lock);
  std::filesystem::path path_;
  UniqueFd lock_;
};

// Opens and locks a folder of ours (a real folder, not a link, owned by this user); an invalid descriptor when
// that fails or another holder has it. Held, it keeps the folder from being taken for abandoned.
UniqueFd lock_private_folder(const std::filesystem::path& folder);

// Removes the folders made by create(prefix, parent) that nobody holds (their process ended before it could
// remove them) and that have not changed for `min_age`; the number removed.
size_t remove_abandoned_private_folders(const std::filesystem::path& parent, std::string_view prefix,
                                        std::chrono::seconds min_age = std::chrono::seconds(0));

}  // namespace util
