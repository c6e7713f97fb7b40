#include "support/fresh_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

[[noreturn]] void report_and_exit() {
  int failed = 0;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    const auto* result = info->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
      const auto& part = result->GetTestPartResult(i);
      if (!part.failed()) continue;
      ++failed;
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                   part.message());
    }
  }
  std::fflush(stderr);
  std::_Exit(failed ? 1 : 0);
}

}  // namespace

void in_fresh_process(const std::function<void()>& body) {
  // The thread-safe style starts the test binary anew for the statement instead of forking this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        report_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
