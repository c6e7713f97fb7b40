// The inner loop of a semantic scan, apart from where the vectors live: scoring a block of rows against
// the query and keeping the best rows in a total order (db-internal; bench/ and tests/ read it alone).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace db::detail::scan_kernel {

inline constexpr size_t kWidth = 384;  // values per vector
inline constexpr size_t kBlock = 32;   // rows per block; a block stores element i of its rows together
inline constexpr size_t kBlockFloats = kBlock * kWidth;

// dot[r] = sum over i of block[i * kBlock + r] * q[i] for the rows of one block, each sum taken in index
// order in 32-bit floats: bit for bit what a row-at-a-time loop gives.
void dot_block(const float* block, const float* q, float* dot);

inline float cosine_from_sums(float dot, float ee, float qq) {
  if (ee == 0.0f || qq == 0.0f) return 0.0f;
  return dot / (std::sqrt(ee) * std::sqrt(qq));
}

struct Ranked {
  float score;
  size_t row;
};
// Higher scores first; a score that is not a number after every number; then row order.
inline bool before(const Ranked& a, const Ranked& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (!a_nan && (b_nan || a.score > b.score)) return true;
  if (!b_nan && (a_nan || b.score > a.score)) return false;
  return a.row < b.row;
}

// The best rows of one part of a scan; parts merge exactly, since the ranking is a total order.
struct TopRows {
  std::vector<Ranked> heap;  // worst kept on top
  uint64_t total = 0;
  bool any = false;
  Ranked best{0.0f, 0};
  void offer(Ranked c, size_t keep);
};

}  // namespace db::detail::scan_kernel
