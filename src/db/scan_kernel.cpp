#include "db/scan_kernel.h"

#include <algorithm>
#include <cstring>

namespace db::detail::scan_kernel {

namespace {

typedef float Lanes __attribute__((vector_size(32)));  // 8 rows

}  // namespace

// Clones dispatch through an ifunc resolver, which runs before ThreadSanitizer's runtime is up and crashes it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LIRVEX_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LIRVEX_SCAN_CLONES
#endif

// Each lane is one row, so its sum runs in index order.
LIRVEX_SCAN_CLONES void dot_block(const float* block, const float* q, float* dot) {
  static_assert(kBlock == 32, "four lanes of eight rows");
  Lanes d0 = {}, d1 = {}, d2 = {}, d3 = {};
  for (size_t i = 0; i < kWidth; ++i) {
    Lanes x0, x1, x2, x3;
    const float* p = block + i * kBlock;
    std::memcpy(&x0, p, sizeof x0);
    std::memcpy(&x1, p + 8, sizeof x1);
    std::memcpy(&x2, p + 16, sizeof x2);
    std::memcpy(&x3, p + 24, sizeof x3);
    const float qi = q[i];
    d0 = d0 + x0 * qi;
    d1 = d1 + x1 * qi;
    d2 = d2 + x2 * qi;
    d3 = d3 + x3 * qi;
  }
  std::memcpy(dot, &d0, sizeof d0);
  std::memcpy(dot + 8, &d1, sizeof d1);
  std::memcpy(dot + 16, &d2, sizeof d2);
  std::memcpy(dot + 24, &d3, sizeof d3);
}

void TopRows::offer(Ranked c, size_t keep) {
  if (!any || before(c, best)) best = c;
  any = true;
  if (keep == 0) return;
  if (heap.size() == keep) {
    if (!before(c, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), before);
    heap.pop_back();
  }
  heap.push_back(c);
  std::push_heap(heap.begin(), heap.end(), before);
}

}  // namespace db::detail::scan_kernel
