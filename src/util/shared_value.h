// util::SharedValue: a value that many threads read and some replace, behind a read-write lock. Readers get
// a copy (for a shared_ptr: a reference of their own), so no lock is held while they use it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace util {

template <typename T>
class SharedValue {
 public:
  explicit SharedValue(T value = T()) : value_(std::move(value)) {}

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace util
