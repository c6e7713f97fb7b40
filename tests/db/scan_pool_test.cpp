// The kept threads of a scan: every part runs exactly once, whatever the number of helpers, and the
// threads stay for the next scan instead of being started again.
#include "db/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ScanPool, EveryPartRunsOnceAndTheThreadsAreKept) {
  db::detail::ScanPool pool;
  struct Case {
    size_t parts, helpers, threads_after;
  };
  const Case cases[] = {{0, 3, 0}, {1, 3, 0}, {5, 0, 0}, {2, 3, 1}, {40, 3, 3}, {40, 1, 3}, {7, 3, 3}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> runs(c.parts);
    std::mutex mutex;
    std::set<std::thread::id> ran_on;
    pool.run(c.parts, c.helpers, [&](size_t i) {
      ++runs[i];
      std::lock_guard<std::mutex> guard(mutex);
      ran_on.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < c.parts; ++i) EXPECT_EQ(runs[i], 1) << c.parts << " parts, part " << i;
    EXPECT_LE(ran_on.size(), c.helpers + 1) << c.parts << " parts";
    EXPECT_EQ(pool.threads(), c.threads_after) << c.parts << " parts, " << c.helpers << " helpers";
  }
}

}  // namespace
