#include "runtime/runtime.h"

#include "util/log.h"
#include "util/wait_scope.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

namespace {

// Threads start as jobs need them, up to the ceiling of threads at work. A job that waits (on the network, on
// a lock held across the network; util::WaitScope) stops counting toward it while it waits, and a queued job
// then gets a thread of its own, so such waits never keep the next job (a window command, a link) from
// starting. Threads stay for reuse once started.
class GrowingPool : public util::WaitObserver {
 public:
  explicit GrowingPool(size_t ceiling) : ceiling_(std::max<size_t>(1, ceiling)) {}
  ~GrowingPool() override {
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
    grow_if_needed();
    wake_.notify_one();
  }

  void waiting() override {
    std::lock_guard lock(mutex_);
    ++waiting_;
    grow_if_needed();
  }
  void resumed() override {
    std::lock_guard lock(mutex_);
    --waiting_;
  }

 private:
  // With mutex_ held.
  void grow_if_needed() {
    const size_t working = threads_.size() - waiting_;
    if (queue_.size() > idle_ && working < ceiling_ && threads_.size() < kMostThreads) {
      threads_.emplace_back([this] { work(); });
    }
  }

  void work() {
    util::set_thread_wait_observer(this);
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

  // Waiting threads included: a bound on what a flood of hanging calls can cost.
  static constexpr size_t kMostThreads = 1024;
  const size_t ceiling_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t waiting_ = 0;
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
      util::log::write("runtime", std::string("task failed: ") + e.what());
    } catch (...) {
      util::log::write("runtime", "task failed");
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
