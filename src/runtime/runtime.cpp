#include "runtime/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <exception>
#include <thread>

namespace runtime {

struct Runtime::Pools {
  Pools(size_t tasks, size_t blocking) : task_pool(tasks), blocking_pool(blocking) {}
  asio::thread_pool task_pool;
  asio::thread_pool blocking_pool;
  std::mutex mutex;
  std::condition_variable quiet;
  size_t outstanding = 0;

  void started() {
    std::lock_guard lock(mutex);
    ++outstanding;
  }
  void finished() {
    std::lock_guard lock(mutex);
    if (--outstanding == 0) quiet.notify_all();
  }
};

namespace {

// A job that throws must not take the pool thread (and the process) with it.
std::function<void()> guarded(Runtime::Pools& pools, std::function<void()> fn) {
  pools.started();
  return [&pools, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed\n");
    }
    pools.finished();
  };
}

}  // namespace

Runtime::Runtime(size_t task_threads, size_t blocking_threads) {
  size_t cpus = std::max<size_t>(2, std::thread::hardware_concurrency());
  if (task_threads == 0) task_threads = std::min<size_t>(cpus, 8);
  if (blocking_threads == 0) blocking_threads = 16;
  pools_ = std::make_unique<Pools>(task_threads, blocking_threads);
}

Runtime::~Runtime() {
  pools_->task_pool.join();
  pools_->blocking_pool.join();
}

void Runtime::spawn(std::function<void()> fn) { asio::post(pools_->task_pool, guarded(*pools_, std::move(fn))); }

void Runtime::spawn_blocking(std::function<void()> fn) {
  asio::post(pools_->blocking_pool, guarded(*pools_, std::move(fn)));
}

void Runtime::drain() {
  // A job that hands work to the other pool counts that work before it finishes itself.
  std::unique_lock lock(pools_->mutex);
  pools_->quiet.wait(lock, [&] { return pools_->outstanding == 0; });
}

}  // namespace runtime
