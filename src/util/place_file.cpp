#include "util/place_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace util {

int link_then_unlink(const std::filesystem::path& tmp, const std::filesystem::path& dest) {
  if (::link(tmp.c_str(), dest.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

int place_without_replacing(const std::filesystem::path& tmp, const std::filesystem::path& dest) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // File systems without an exclusive rename: a hard link is exclusive too.
  int code = link_then_unlink(tmp, dest);
  if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS) return code;
  // Neither: claim the name with an empty file first, then move the complete copy over it.
  int claim = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (claim < 0) return errno;
  ::close(claim);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    code = errno;
    ::unlink(dest.c_str());
    return code;
  }
  return 0;
}

}  // namespace util
