// Reads of a mapped file that another program may cut short (db-internal). A read of a page past the new
// end raises SIGBUS; one handler for the whole process turns that into a failure the reader sees:
// - inside guarded(), the part is left at once and guarded() returns false;
// - elsewhere, inside a watched mapping, the page is replaced by zeros and the mapping's flag is set, so
//   that its owner fails what it read there;
// - anywhere else the signal takes its previous action, as if no handler were installed.
#pragma once

#include <setjmp.h>

#include <atomic>
#include <cstddef>

namespace db::detail {

void install_bus_handler();
// This thread's guard: the one to jump back to, or nullptr; returns the one it replaces.
sigjmp_buf* swap_bus_guard(sigjmp_buf* guard);

// Runs `part`, whose reads of the mapping come before any allocation they feed (so that leaving it
// midway skips nothing that must be undone); false when the file was cut under it.
template <class Part>
bool guarded(Part&& part) {
  install_bus_handler();
  sigjmp_buf env;
  sigjmp_buf* const outer = swap_bus_guard(nullptr);
  if (sigsetjmp(env, 1) != 0) {
    swap_bus_guard(outer);
    return false;
  }
  swap_bus_guard(&env);
  part();
  swap_bus_guard(outer);
  return true;
}

// A mapping whose pages past a cut read as zeros and set `*cut`; false when no more can be watched (a
// cut there then ends the process, as it would without the handler).
bool watch_mapping(const void* begin, size_t bytes, std::atomic<bool>* cut);
void unwatch_mapping(const void* begin);

}  // namespace db::detail
