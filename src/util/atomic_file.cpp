/*
 * Builds new file content under a hidden temporary name in the destination's own folder and moves
 * it into place only once it has been flushed and closed. The one-call functions and
 * AtomicFileWriter share the same helpers, which pass errno values upward. The temporary's name
 * carries the writer's process id, and the cleanup functions parse it back to find files whose
 * writer is gone. The form built in open_temp_beside and the one read by temp_owner therefore have
 * to change together.
 */
#include "util/atomic_file.h"
#include "util/system_error.h"

#include "util/folder_walk.h"
#include "util/place_file.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace util {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id of a name ".{name}.tmp-{pid}-{n}", or 0 when the name is not of that form.
pid_t temp_owner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return 0;
  const size_t dash = name.rfind('-');
  // For ".a.txt.tmp-123-0" the last dash is at 14 and the mark at 6, so the process id is the 3
  // characters from 11, "123". A mark below 2 would leave no name between the leading dot and the
  // mark.
  const size_t mark = name.rfind(kTempMark, dash == std::string_view::npos ? 0 : dash);
  if (dash == std::string_view::npos || mark == std::string_view::npos || mark < 2) return 0;
  if (dash <= mark + kTempMark.size()) return 0;
  const std::string_view pid_text = name.substr(mark + kTempMark.size(), dash - mark - kTempMark.size());
  if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // A number too large for pid_t sets ec and gives 0, like any name of another form.
  return ec == std::errc() && end == pid_text.data() + pid_text.size() && pid > 0 ? pid : 0;
}

// A new hidden file beside `path` (so folder walks and the watcher pass over it); 0 or the errno.
int open_temp_beside(const fs::path& path, UniqueFd& fd, fs::path& tmp) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string file_name = path.filename().native();
  // The folder's own name limit (143 bytes on eCryptfs, 255 on most others).
  const long most = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const size_t limit = most > 0 && most < 255 ? static_cast<size_t>(most) : 255;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    // With a limit of 255 and the suffix ".tmp-123-0" (10 bytes), 244 bytes of the name remain: 1
    // + 244 + 10 = 255.
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // A destination name near the limit still leaves room for the dot and the suffix.
    const std::string_view name = util::first_bytes(file_name, limit - 1 - suffix.size());
    tmp = dir / ("." + std::string(name) + suffix);
    // O_EXCL makes a taken name fail with EEXIST, which moves on to the next number; another error
    // is returned at once.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid() && errno != EEXIST) return errno;
  }
  return fd.valid() ? 0 : EEXIST;
}

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Flushes and closes; 0 or the errno of the first failed step.
int finish(UniqueFd& fd) {
  int error = ::fsync(fd.get()) != 0 ? errno : 0;
  if (const int closed = fd.close(); error == 0) error = closed;
  return error;
}

// The bytes in a new hidden file beside `path`, flushed to disk; 0 or the errno of the failed step, the
// temporary file removed on failure.
int write_temp_beside(const fs::path& path, std::string_view bytes, const struct stat* keep_mode, fs::path& tmp) {
  UniqueFd fd;
  if (int error = open_temp_beside(path, fd, tmp); error != 0) return error;
  int error = 0;
  // The mode given to open is cut by the umask, so the old permission bits are set explicitly.
  if (keep_mode && ::fchmod(fd.get(), keep_mode->st_mode & 07777) != 0) error = errno;
  if (error == 0) error = write_all(fd.get(), bytes);
  if (error == 0) error = finish(fd);
  if (error != 0) ::unlink(tmp.c_str());
  return error;
}

}  // namespace

util::Status replace_file_atomically(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  // lstat sees a link as a link, so its target's mode is not copied.
  const bool existed = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  fs::path tmp;
  if (int error = write_temp_beside(path, bytes, existed ? &st : nullptr, tmp); error != 0) {
    return util::errno_err(error);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const int error = errno;
    ::unlink(tmp.c_str());
    return util::errno_err(error);
  }
  return {};
}

int create_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp;
  if (int error = write_temp_beside(path, bytes, nullptr, tmp); error != 0) return error;
  // A plain rename would replace a file that appeared at the path in the meantime.
  const int error = place_without_replacing(tmp, path);
  if (error != 0) ::unlink(tmp.c_str());
  return error;
}

AtomicFileWriter::AtomicFileWriter(fs::path destination) : destination_(std::move(destination)) {
  error_ = open_temp_beside(destination_, fd_, tmp_);
  // Cleared so that the destructor never unlinks a name this writer did not create, such as one
  // that gave EEXIST.
  if (error_ != 0) tmp_.clear();
}

AtomicFileWriter::~AtomicFileWriter() {
  fd_.reset();
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

util::Status AtomicFileWriter::write(std::string_view bytes) {
  if (error_ == 0 && fd_.valid()) error_ = write_all(fd_.get(), bytes);
  if (error_ != 0) return util::errno_err(error_);
  return {};
}

util::Status AtomicFileWriter::commit() {
  if (error_ == 0 && fd_.valid()) error_ = finish(fd_);
  // Skipped after a failed write or flush, so the destination keeps its old content. If the rename
  // fails, committed_ stays false and the destructor removes the temporary.
  if (error_ == 0 && ::rename(tmp_.c_str(), destination_.c_str()) != 0) error_ = errno;
  if (error_ != 0) return util::errno_err(error_);
  committed_ = true;
  return {};
}

bool is_abandoned_temporary(const fs::path& path) {
  const pid_t owner = temp_owner(path.filename().native());
  if (owner == 0) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Signal 0 is not delivered, only checked. EPERM means the process exists under another user, so
  // only ESRCH counts as gone; a reused process id also keeps the file.
  return ::kill(owner, 0) != 0 && errno == ESRCH;
}

size_t remove_abandoned_temporaries(const fs::path& root, const std::function<bool(const fs::path&)>& skip_folder) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(root, ec);
  if (ec) return 0;
  size_t removed = 0;
  walk_within(
      root, resolved,
      [&](const fs::path& p) {
        if (temp_owner(p.filename().native()) != 0) return false;
        std::error_code dec;
        // A file for which skip_folder holds is still visited; only folders are left out.
        return skip_folder(p) && fs::is_directory(p, dec);
      },
      [&](const fs::path& p) {
        if (is_abandoned_temporary(p) && ::unlink(p.c_str()) == 0) ++removed;
      });
  return removed;
}

}  // namespace util
