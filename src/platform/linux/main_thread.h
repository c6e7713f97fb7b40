// The GTK main thread: every GTK and WebKit call happens there; other threads hand work over.
#pragma once

#include <functional>
#include <future>

namespace platform::gtk {

// Records the calling thread as the main thread (once, before the event loop).
void mark_main_thread();
bool on_main_thread();

// Runs `fn` on the main thread: at once when already there, else queued in order.
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result.
template <typename T>
T run_on_main_sync(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto result = task->get_future();
  run_on_main([task] { (*task)(); });
  return result.get();
}

}  // namespace platform::gtk
