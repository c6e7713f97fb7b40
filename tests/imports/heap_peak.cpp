/*
 * Replaces the global operator new and delete so that each block passes through one pair of
 * functions keeping a running total and its high mark. A reset copies the total into both base and
 * peak, and the growth is their later difference.
 */
#include "heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_base{0};

void* take(size_t size) {
  // malloc(0) may return null, which operator new would take for a failure.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  // Counts the block's usable size, not the requested one, because give() can read the same figure
  // back from the pointer alone.
  const size_t held = g_held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  for (size_t peak = g_peak.load(); held > peak && !g_peak.compare_exchange_weak(peak, held);) {
  }
  return p;
}

void give(void* p) noexcept {
  if (!p) return;
  g_held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

namespace testsupport::heap {

void reset_peak() {
  g_base = g_held.load();
  g_peak = g_base.load();
}

size_t peak_growth() { return g_peak.load() - g_base.load(); }

}  // namespace testsupport::heap

// Every plain and array form, so that no allocation is freed by a form that did not make it.
void* operator new(size_t size) {
  if (void* p = take(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return take(size); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
