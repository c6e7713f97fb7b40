#include "util/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace util {

namespace fs = std::filesystem;

UniqueFd lock_private_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return UniqueFd();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

Result<PrivateFolder> PrivateFolder::create(std::string_view prefix, const fs::path& parent) {
  std::error_code ec;
  const fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return err(ec.message());
  std::string name = (base / (std::string(prefix) + "XXXXXX")).native();
  if (!::mkdtemp(name.data())) return err(std::error_code(errno, std::generic_category()).message());
  // Nobody else can reach a fresh mode-0700 folder, so only a failing system stops the lock.
  errno = 0;
  UniqueFd lock = lock_private_folder(name);
  if (!lock.valid()) {
    const int error = errno != 0 ? errno : EPERM;
    fs::remove_all(name, ec);
    return err(std::error_code(error, std::generic_category()).message());
  }
  return PrivateFolder(name, std::move(lock));
}

PrivateFolder::PrivateFolder(fs::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void PrivateFolder::keep() {
  path_.clear();
  lock_ = UniqueFd();
}

}  // namespace util
