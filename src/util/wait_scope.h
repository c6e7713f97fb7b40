// util::WaitScope: a thread says that it is about to wait (on the network, on a lock another caller holds
// across the network), so that the pool it belongs to can start another thread for the jobs queued behind it.
// Waits then hold no share of a pool's ceiling. Outside a pool thread a scope does nothing.
#pragma once

namespace util {

class WaitObserver {
 public:
  virtual ~WaitObserver() = default;
  virtual void waiting() = 0;
  virtual void resumed() = 0;
};

// The observer of the calling thread (a pool sets it on its own threads); nullptr clears it.
void set_thread_wait_observer(WaitObserver* observer);

class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  WaitObserver* observer_;
};

}  // namespace util
