#include "util/atomic_file.h"

#include "util/unique_fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace util {

namespace fs = std::filesystem;

namespace {

// The bytes in a new hidden file beside `path` (so folder walks and the watcher pass over it), flushed
// to disk; 0 or the errno of the failed step, the temporary file removed on failure.
int write_temp_beside(const fs::path& path, std::string_view bytes, const struct stat* keep_mode, fs::path& tmp) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = dir / ("." + path.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid() && errno != EEXIST) return errno;
  }
  if (!fd.valid()) return EEXIST;

  int error = 0;
  if (keep_mode && ::fchmod(fd.get(), keep_mode->st_mode & 07777) != 0) error = errno;
  size_t done = 0;
  while (error == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else done += static_cast<size_t>(n);
  }
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (const int closed = fd.close(); error == 0) error = closed;
  if (error != 0) ::unlink(tmp.c_str());
  return error;
}

}  // namespace

util::Status replace_file_atomically(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  fs::path tmp;
  if (int error = write_temp_beside(path, bytes, existed ? &st : nullptr, tmp); error != 0) {
    return util::err(std::strerror(error));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    return util::err(std::strerror(error));
  }
  return {};
}

int create_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp;
  if (int error = write_temp_beside(path, bytes, nullptr, tmp); error != 0) return error;
  int error = 0;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // The file system cannot refuse to replace: a hard link never replaces either.
      error = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    }
  }
  ::unlink(tmp.c_str());  // gone after a rename; the spare name after a link or a failure
  return error;
}

}  // namespace util
