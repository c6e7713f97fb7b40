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
