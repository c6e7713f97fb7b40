// runtime: the asynchronous task pool and the pool for blocking work (file downloads, external programs).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace runtime {

// Threads start as jobs need them: a job that finds every thread busy gets a new one, up to each pool's ceiling
// of threads at work. Threads waiting inside a util::WaitScope (the network, the token refresh) do not count,
// so such waits never hold up the window's commands.
inline constexpr size_t kTaskThreadCeiling = 64;

class Runtime {
 public:
  // The most threads each pool runs; 0 chooses kTaskThreadCeiling for tasks and 16 for blocking work.
  explicit Runtime(size_t task_threads = 0, size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` as a task; returns at once. Nothing waits for it.
  void spawn(std::function<void()> fn);
  // Runs `fn` on the blocking pool; returns at once.
  void spawn_blocking(std::function<void()> fn);
  // Waits for every queued and running job (tests; the application never drains).
  void drain();

  struct Pools;

 private:
  std::unique_ptr<Pools> pools_;
};

}  // namespace runtime
