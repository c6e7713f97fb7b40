#include "util/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

namespace {

Error system_error(int error) { return err(std::error_code(error, std::generic_category()).message()); }

// The name a folder has between its creation and its lock: hidden, so that no sweep takes it for abandoned.
std::string staging_name(std::string_view prefix) { return "." + std::string(prefix); }

// A staging folder older than this was left by a process that ended between creating and locking it.
constexpr auto kStagingAge = std::chrono::minutes(10);

}  // namespace

Result<PrivateFolder> PrivateFolder::create(std::string_view prefix, const fs::path& parent) {
  std::error_code ec;
  const fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return err(ec.message());
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::string staged = (base / (staging_name(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(staged.data())) return system_error(errno);
    // Nobody else can reach a fresh mode-0700 folder, so only a failing system stops the lock.
    errno = 0;
    UniqueFd lock = lock_private_folder(staged);
    if (!lock.valid()) {
      const int error = errno != 0 ? errno : EPERM;
      fs::remove_all(staged, ec);
      return system_error(error);
    }
    // Locked before it takes its real name, so a sweep never finds it unlocked.
    const fs::path name = base / (std::string(prefix) + fs::path(staged).filename().native().substr(prefix.size() + 1));
    int renamed = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that cannot refuse to replace: look first.
      struct stat st {};
      renamed = ::lstat(name.c_str(), &st) == 0 ? (errno = EEXIST, -1) : ::rename(staged.c_str(), name.c_str());
    }
    if (renamed == 0) return PrivateFolder(name, std::move(lock));
    const int error = errno;
    fs::remove_all(staged, ec);
    if (error != EEXIST) return system_error(error);
  }
  return system_error(EEXIST);
}

size_t remove_abandoned_private_folders(const fs::path& parent, std::string_view prefix,
                                        std::chrono::seconds min_age) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return 0;
  const std::string staging = staging_name(prefix);
  const auto now = fs::file_time_type::clock::now();
  size_t removed = 0;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const bool staged = name.rfind(staging, 0) == 0;
    if (!staged && name.rfind(prefix, 0) != 0) continue;
    std::error_code e;
    const auto changed = fs::last_write_time(it->path(), e);
    if (e || now - changed < std::max<fs::file_time_type::duration>(min_age, staged ? kStagingAge : min_age)) continue;
    // Removed while locked: nobody can take the folder up meanwhile.
    UniqueFd held = lock_private_folder(it->path());
    if (held.valid() && fs::remove_all(it->path(), e) != static_cast<std::uintmax_t>(-1) && !e) ++removed;
  }
  return removed;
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
