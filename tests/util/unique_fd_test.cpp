/*
 * Follows a descriptor through moves, reset, close and release, and asks the kernel after each
 * step that matters whether it is still open.
 */
#include "util/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reading the flags changes nothing and fails for a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhereverOwnershipGoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    util::UniqueFd a(raw);
    util::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    // The last owner; leaving the block must close the descriptor through it, the emptied `a` and
    // `b` having nothing to close.
    util::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetReleaseAndClose) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  util::UniqueFd fd(first);
  fd.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(fd.close(), 0);  // nothing left to close

  int third = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  util::UniqueFd kept(third);
  EXPECT_EQ(kept.release(), third);
  // After release the descriptor is the caller's to close.
  EXPECT_TRUE(is_open(third));
  ::close(third);
}

}  // namespace
