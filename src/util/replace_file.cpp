/*
 * Writes into a temporary file and swaps it in with one rename. The constructor opens the file,
 * write() appends and commit() publishes; all three share error_, so once one step fails the later
 * ones do nothing but report the same error. The destructor cleans up whatever commit() did not
 * finish.
 */
#include "util/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace util {

FileReplacement::FileReplacement(std::filesystem::path destination) : destination_(std::move(destination)) {
  // The same folder as the destination, since rename() cannot cross file systems.
  tmp_ = (destination_.parent_path() / ".lirvex-part-XXXXXX").native();
  fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    // No file was made, so the destructor must have no name to unlink.
    tmp_.clear();
  }
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

Status FileReplacement::write(std::string_view bytes) {
  while (error_ == 0 && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      break;
    }
    // write() may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (error_ != 0) return err(std::strerror(error_));
  return {};
}

Status FileReplacement::commit() {
  if (error_ == 0 && fd_ >= 0) {
    // The temporary name is private; the placed file is an ordinary one.
    if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) error_ = errno;
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    // Cleared even when close() failed, so the destructor does not close the number again.
    fd_ = -1;
    if (error_ == 0 && ::rename(tmp_.c_str(), destination_.c_str()) != 0) error_ = errno;
  }
  if (error_ != 0) return err(std::strerror(error_));
  committed_ = true;
  return {};
}

Status replace_file_contents(const std::filesystem::path& destination, std::string_view text) {
  FileReplacement file(destination);
  if (auto written = file.write(text); !written.ok()) return written;
  return file.commit();
}

}  // namespace util
