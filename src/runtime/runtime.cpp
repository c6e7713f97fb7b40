#include "runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

namespace {

// Jobs wait on the network, on a dialog or on a child process while holding their thread. So that such waits
// never keep the next job (a window command, a link) from starting, a job that finds every thread busy gets
// a new one, up to the ceiling; threads stay for reuse once started.
class GrowingPool {
 public:
  explicit GrowingPool(size_t ceiling) : ceiling_(std::max<size_t>(1, ceiling)) {}
  ~GrowingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < ceiling_) threads_.emplace_back([this] { work(); });
    wake_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left to run
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t ceiling_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Pools {
  Pools(size_t tasks, size_t blocking) : task_pool(tasks), blocking_pool(blocking) {}
  // Declared before the pools: their threads finish the last jobs (which count down here) as they are joined.
  std::mutex mutex;
  std::condition_variable quiet;
  size_t outstanding = 0;
  GrowingPool task_pool;
  GrowingPool blocking_pool;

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
  if (task_threads == 0) task_threads = kTaskThreadCeiling;
  if (blocking_threads == 0) blocking_threads = 16;
  pools_ = std::make_unique<Pools>(task_threads, blocking_threads);
}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> fn) { pools_->task_pool.post(guarded(*pools_, std::move(fn))); }

void Runtime::spawn_blocking(std::function<void()> fn) {
  pools_->blocking_pool.post(guarded(*pools_, std::move(fn)));
}

void Runtime::drain() {
  // A job that hands work to the other pool counts that work before it finishes itself.
  std::unique_lock lock(pools_->mutex);
  pools_->quiet.wait(lock, [&] { return pools_->outstanding == 0; });
}

}  // namespace runtime
