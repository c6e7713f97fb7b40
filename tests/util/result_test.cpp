#include "util/result.h"

#include <gtest/gtest.h>

namespace {

util::Result<int> fails(util::ErrorKind kind) { return util::err("it went wrong", kind); }

util::Status forwards(util::ErrorKind kind) {
  auto r = fails(kind);
  if (!r) return std::move(r).take_error();
  return {};
}

}  // namespace

TEST(Result, TheKindTravelsWithTheErrorThroughEveryForm) {
  for (auto kind : {util::ErrorKind::other, util::ErrorKind::busy, util::ErrorKind::full_disk,
                    util::ErrorKind::session_ended}) {
    auto direct = fails(kind);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error_kind(), kind);
    EXPECT_EQ(direct.error(), "it went wrong");

    auto status = forwards(kind);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error_kind(), kind);
    EXPECT_EQ(status.error(), "it went wrong");
  }
}

TEST(Result, AnErrorMadeFromTextAloneIsOfKindOther) {
  util::Result<int> r = util::err("plain");
  EXPECT_EQ(r.error_kind(), util::ErrorKind::other);
}

namespace {

// An error rebuilt from its message alone would lose its kind: that call does not compile; naming the kind does.
template <typename T>
concept RebuiltFromMessageAlone = requires(const util::Result<T>& r) { util::err(r.error()); };
template <typename T>
concept RebuiltWithItsKind = requires(const util::Result<T>& r) { util::err(r.error(), r.error_kind()); };
static_assert(!RebuiltFromMessageAlone<int> && !RebuiltFromMessageAlone<void>);
static_assert(RebuiltWithItsKind<int> && RebuiltWithItsKind<void>);

}  // namespace

TEST(Result, ForwardingKeepsTheKindAndAPrefixedMessageIsANewError) {
  auto failed = fails(util::ErrorKind::busy);
  util::Status kept = failed.error_value();
  EXPECT_EQ(kept.error_kind(), util::ErrorKind::busy);
  EXPECT_EQ(kept.error(), "it went wrong");
  util::Status told = util::err("Could not save: " + failed.error(), failed.error_kind());
  EXPECT_EQ(told.error_kind(), util::ErrorKind::busy);
}

// A value read from an error is a fault of the caller: the process ends there, no exception crosses a border.
TEST(ResultDeathTest, AValueReadFromAnErrorEndsTheProcessInsteadOfThrowing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)fails(util::ErrorKind::other).value(), "value\\(\\) read from an error: it went wrong");
  util::Result<int> fine = 3;
  EXPECT_DEATH((void)fine.error(), "error\\(\\) read from a value");
}
