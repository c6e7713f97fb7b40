/*
 * Builds a new file under a temporary name, then gives it its final name without replacing a file
 * already there. A writer callback fills the open descriptor, and a chooser callback supplies
 * names until one is free. Placing tries an exclusive rename, then a hard link, then an empty
 * claim file, moving on only when a method is refused as unsupported. Failures travel as errno
 * values, with 0 for success, and become an Error in the outermost function.
 */
#include "util/place_file.h"
#include "util/system_error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace util {

int link_then_unlink(const std::filesystem::path& tmp, const std::filesystem::path& dest) {
  // link fails with EEXIST when `dest` exists, which is what makes this step exclusive.
  if (::link(tmp.c_str(), dest.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

int place_without_replacing(const std::filesystem::path& tmp, const std::filesystem::path& dest) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Other codes, EEXIST above all, are real answers and go straight to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // File systems without an exclusive rename: a hard link is exclusive too.
  int code = link_then_unlink(tmp, dest);
  if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS) return code;
  // Neither: claim the name with an empty file first, then move the complete copy over it.
  int claim = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (claim < 0) return errno;
  ::close(claim);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    // Saved before the unlink, which may change errno.
    code = errno;
    ::unlink(dest.c_str());
    return code;
  }
  return 0;
}

}  // namespace util

#include "util/unique_fd.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

namespace util {
namespace {

// One write may take only part of the data, so the loop advances by what was taken.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}

util::Error system_error(int code) { return util::errno_err(code); }

}  // namespace

std::function<int(int fd)> write_text(const std::string& text) {
  // The text is captured by value, so the writer may outlive the argument.
  return [text](int fd) { return write_all(fd, text.data(), text.size()); };
}

std::function<int(int fd)> write_copy_of(const std::filesystem::path& source) {
  return [source](int fd) {
    util::UniqueFd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.get() < 0) return errno;
    return copy_bytes(in.get(), fd);
  };
}

int copy_bytes(int from, int to) {
  std::vector<char> buf(1 << 18);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int code = write_all(to, buf.data(), static_cast<size_t>(n))) return code;
  }
}

Placed place_new_file(const std::filesystem::path& folder, const std::function<std::filesystem::path()>& choose,
                      const std::function<int(int fd)>& write, mode_t mode) {
  // Made in the target folder because neither rename nor link works across file systems.
  std::string tmp_text = (folder / (std::string(kCopyPrefix) + "XXXXXX")).native();
  util::UniqueFd out{::mkostemp(tmp_text.data(), O_CLOEXEC)};
  if (out.get() < 0) return {{}, errno};
  const std::filesystem::path tmp(tmp_text);
  int code = write(out.get());
  // Unlike a mode given at creation, fchmod is not narrowed by the umask.
  if (code == 0 && ::fchmod(out.get(), mode) != 0) code = errno;
  // Closed before placing, so that an error reported only at close keeps the file from getting its
  // final name.
  if (code == 0) code = out.close();
  for (int attempt = 0; code == 0 && attempt < 64; ++attempt) {
    const std::filesystem::path dest = choose();
    code = place_without_replacing(tmp, dest);
    if (code == 0) return {dest, 0};
    // A taken name clears the code, so the next round calls `choose` again; after 64 taken names
    // the loop ends with 0, which is returned as EEXIST.
    if (code == EEXIST) code = 0;
  }
  ::unlink(tmp.c_str());
  return {{}, code == 0 ? EEXIST : code};
}

util::Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder,
                                                   const std::function<std::filesystem::path()>& choose,
                                                   const std::function<int(int fd)>& write) {
  // mkostemp creates 0600; a note in the vault is an ordinary file of the user.
  Placed placed = place_new_file(folder, choose, write, 0644);
  if (placed.error != 0) return system_error(placed.error);
  return placed.path;
}

}  // namespace util
