/*
 * Checks the arithmetic and ranking under a vector scan against plain versions of the same work.
 * Block scores are compared with a simple loop, and the best rows kept by separate parts with the
 * head of one full sort. Random input comes from fixed seeds, so a failure repeats.
 */
#include "db/scan_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace kernel = db::detail::scan_kernel;

namespace {

// One row at a time, the sum in index order.
float row_dot(const std::vector<float>& block, size_t r, const std::vector<float>& q) {
  float d = 0.0f;
  // A block stores one dimension of all its rows side by side: dimension 5 of row 3 is at 5 *
  // kBlock + 3. Float sums depend on order, so keep this one.
  for (size_t i = 0; i < kernel::kWidth; ++i) d += block[i * kernel::kBlock + r] * q[i];
  return d;
}

}  // namespace

TEST(ScanKernel, ABlockScoresBitForBitAsARowAtATime) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (int round = 0; round < 20; ++round) {
    std::vector<float> block(kernel::kBlockFloats), q(kernel::kWidth);
    for (float& x : block) x = normal(rng) * (round % 3 ? 1.0f : 1e-20f);  // tiny values round differently
    for (float& x : q) x = normal(rng);
    if (round == 7) block[5 * kernel::kBlock + 3] = std::numeric_limits<float>::infinity();
    float dot[kernel::kBlock];
    kernel::dot_block(block.data(), q.data(), dot);
    for (size_t r = 0; r < kernel::kBlock; ++r) {
      const float want = row_dot(block, r, q);
      // Compares bytes, since == would accept 0 for -0 and reject equal NaNs.
      EXPECT_EQ(std::memcmp(&dot[r], &want, sizeof want), 0) << "round " << round << " row " << r;
    }
  }
}

TEST(ScanKernel, CosineOfAZeroVectorIsZero) {
  EXPECT_EQ(kernel::cosine_from_sums(3.0f, 0.0f, 4.0f), 0.0f);
  EXPECT_EQ(kernel::cosine_from_sums(3.0f, 4.0f, 0.0f), 0.0f);
  // 2 / sqrt(4 * 1) = 1: the last two arguments are squared lengths.
  EXPECT_FLOAT_EQ(kernel::cosine_from_sums(2.0f, 4.0f, 1.0f), 1.0f);
}

// Parts of a scan each keep their best rows; merged and sorted they give the head of one full sort.
TEST(ScanKernel, PartsKeepExactlyTheBestRowsInOneTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(3);
  std::vector<kernel::Ranked> all;
  for (size_t r = 0; r < 500; ++r) {
    float s = float(rng() % 40) / 8.0f - 2.0f;  // many equal scores
    // Row 0 is a NaN, so the first part must replace its first best row later.
    if (r % 37 == 0) s = nan;
    all.push_back({s, r});
  }
  std::vector<kernel::Ranked> sorted = all;
  std::sort(sorted.begin(), sorted.end(), kernel::before);
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (std::isnan(sorted[i - 1].score)) ASSERT_TRUE(std::isnan(sorted[i].score)) << "a number after a NaN";
  }
  // 0 keeps nothing, yet each part must still report its best row; 600 exceeds the 500 rows, so
  // all are kept.
  for (size_t keep : {size_t{0}, size_t{1}, size_t{7}, size_t{600}}) {
    kernel::TopRows parts[3];
    for (const auto& c : all) parts[c.row % 3].offer(c, keep);
    std::vector<kernel::Ranked> merged;
    kernel::Ranked first{0.0f, 0};
    bool any = false;
    for (auto& p : parts) {
      merged.insert(merged.end(), p.heap.begin(), p.heap.end());
      if (p.any && (!any || kernel::before(p.best, first))) first = p.best;
      any = any || p.any;
    }
    std::sort(merged.begin(), merged.end(), kernel::before);
    merged.resize(std::min(merged.size(), keep));
    ASSERT_EQ(merged.size(), std::min(keep, all.size()));
    for (size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].row, sorted[i].row) << "keep " << keep << " at " << i;
    EXPECT_EQ(first.row, sorted[0].row);
  }
}
