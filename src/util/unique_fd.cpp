/*
 * Hands one open descriptor from object to object and closes it once, with -1 standing for none.
 */
#include "util/unique_fd.h"

#include <cerrno>
#include <unistd.h>

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  // Emptied first, so the destructor cannot close the same number again, even when close fails.
  const int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace util
