// util::UniqueFd: an open file descriptor owned by one object and closed when it goes.
#pragma once

namespace util {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor now; 0, or the errno of a failed close (which matters after writes).
  int close();

 private:
  int fd_;
};

}  // namespace util
