/*
 * Works through up to three ways of moving the file, going on to the next only when the last
 * failed with an error that can mean missing support; another error, such as EEXIST, goes straight
 * back to the caller.
 */
#include "util/rename.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace util {

int link_then_unlink(const std::filesystem::path& from, const std::filesystem::path& to) {
  // link() itself fails with EEXIST on a taken name, so no separate check is needed.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  int code = link_then_unlink(from, to);
  if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS) return code;
  // Neither: claim the name with an empty file first, then move the file over the claim.
  int claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (claim < 0) return errno;
  ::close(claim);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Kept before unlink(), which may overwrite errno.
    code = errno;
    ::unlink(to.c_str());
    return code;
  }
  return 0;
}

}  // namespace util
