/*
 * Spreads the numbered parts of one job over the calling thread and helper threads that wait
 * between jobs. Both claim indices from one counter under the mutex, and release it while a part
 * runs. The caller returns once the finished count reaches the total.
 */
#include "db/scan_pool.h"

#include <algorithm>
#include <system_error>

namespace db::detail {

ScanPool::~ScanPool() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
}

bool ScanPool::take(size_t& index) {
  if (!job_ || next_ >= parts_) return false;
  index = next_++;
  return true;
}

void ScanPool::run(size_t parts, size_t helpers, const std::function<void(size_t)>& part) {
  // The caller works too: 3 parts with 8 helpers asked for use 2, and 0 parts use none.
  helpers = std::min(helpers, parts > 0 ? parts - 1 : 0);
  while (threads_.size() < helpers) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { help(stop); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller does the rest
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  job_ = &part;
  parts_ = parts;
  next_ = finished_ = joined_ = 0;
  helpers_ = helpers;
  if (helpers > 0) wake_.notify_all();
  for (size_t i; take(i);) {
    lock.unlock();
    part(i);
    lock.lock();
    ++finished_;
  }
  // Helpers may still be inside their last part, which calls through a pointer to the caller's
  // `part`.
  done_.wait(lock, [this] { return finished_ == parts_; });
  job_ = nullptr;
}

void ScanPool::help(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!wake_.wait(lock, stop, [this] { return job_ && next_ < parts_ && joined_ < helpers_; })) return;
    ++joined_;  // a pool kept from a larger scan lends this one only as many threads as it asked for
    for (size_t i; take(i);) {
      const auto* job = job_;
      lock.unlock();
      (*job)(i);
      lock.lock();
      if (++finished_ == parts_) done_.notify_one();
    }
  }
}

}  // namespace db::detail
