/*
 * Holds the state behind the SIGBUS handling: one jump target per thread and a fixed table of
 * watched address ranges. The handler tries the thread's jump target first, then the table, and
 * otherwise puts the previous action back. Table slots are claimed and released through their
 * atomic begin field, without a lock.
 */
#include "db/bus_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>

namespace db::detail {

namespace {

thread_local sigjmp_buf* tl_guard = nullptr;
struct sigaction g_previous {};

struct Watched {
  std::atomic<uintptr_t> begin{0};  // 0: free
  std::atomic<uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> cut{nullptr};
};
// Fixed, so that the handler reads it without locks or allocation.
constexpr size_t kWatched = 256;
Watched g_watched[kWatched];

bool patch_watched(uintptr_t addr) {
  for (Watched& w : g_watched) {
    // A slot still being filled holds UINTPTR_MAX here, so the address falls below it and the slot
    // is skipped.
    const uintptr_t begin = w.begin.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= w.end.load(std::memory_order_acquire)) continue;
    std::atomic<bool>* cut = w.cut.load(std::memory_order_acquire);
    constexpr uintptr_t page = 4096;
    void* at = reinterpret_cast<void*>(addr / page * page);
    if (mmap(at, page, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) return false;
    if (cut) cut->store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void on_bus(int sig, siginfo_t* info, void*) {
  if (tl_guard) siglongjmp(*tl_guard, 1);
  // A positive si_code means the kernel reports a real fault; for a signal sent by a process,
  // si_addr is no fault address.
  const bool fault = info && info->si_code > 0;
  if (fault && patch_watched(reinterpret_cast<uintptr_t>(info->si_addr))) return;
  // Not ours: the previous action, which a fault meets again as it returns to the same instruction.
  sigaction(SIGBUS, &g_previous, nullptr);
  // A sent signal has no faulting instruction to repeat, so it is raised again for the restored
  // action.
  if (!fault) raise(sig);
}

}  // namespace

void install_bus_handler() {
  // Signal actions belong to the process: one handler, installed once, so the saved previous action is
  // never this handler itself.
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
  });
}

sigjmp_buf* swap_bus_guard(sigjmp_buf* guard) {
  sigjmp_buf* const outer = tl_guard;
  tl_guard = guard;
  return outer;
}

bool watch_mapping(const void* begin, size_t bytes, std::atomic<bool>* cut) {
  install_bus_handler();
  const auto b = reinterpret_cast<uintptr_t>(begin);
  for (Watched& w : g_watched) {
    uintptr_t free = 0;
    if (!w.begin.compare_exchange_strong(free, UINTPTR_MAX, std::memory_order_acq_rel)) continue;
    w.cut.store(cut, std::memory_order_release);
    w.end.store(b + bytes, std::memory_order_release);
    // Stored last, so that a handler that sees the real begin also sees the matching end and cut.
    w.begin.store(b, std::memory_order_release);
    return true;
  }
  return false;
}

void unwatch_mapping(const void* begin) {
  const auto b = reinterpret_cast<uintptr_t>(begin);
  for (Watched& w : g_watched) {
    if (w.begin.load(std::memory_order_acquire) != b) continue;
    w.end.store(0, std::memory_order_release);
    w.cut.store(nullptr, std::memory_order_release);
    // Cleared last: once begin is 0, another thread may claim the slot.
    w.begin.store(0, std::memory_order_release);
    return;
  }
}

}  // namespace db::detail
