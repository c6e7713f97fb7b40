// Threads that take parts of one scan beside the thread that asks (db-internal). They are kept between
// scans: starting them for every search cost more than a small scan takes, and on a busy machine more
// than they saved.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace db::detail {

class ScanPool {
 public:
  ScanPool() = default;
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Calls part(i) once for each i below `parts`, on the calling thread and on up to `helpers` kept
  // threads, whichever is free first; returns when every part is done. One run at a time.
  void run(size_t parts, size_t helpers, const std::function<void(size_t)>& part);

  size_t threads() const { return threads_.size(); }

 private:
  void help(std::stop_token stop);
  bool take(size_t& index);  // under mutex_

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t parts_ = 0, next_ = 0, finished_ = 0;
  size_t helpers_ = 0, joined_ = 0;  // threads the run asked for, and those that took part so far
  std::vector<std::jthread> threads_;  // last: stopped and joined before the rest goes
};

}  // namespace db::detail
