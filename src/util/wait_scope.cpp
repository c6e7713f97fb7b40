#include "util/wait_scope.h"

namespace util {
namespace {

thread_local WaitObserver* t_observer = nullptr;
// Nested scopes (a wait inside a wait) count once.
thread_local int t_depth = 0;

}  // namespace

void set_thread_wait_observer(WaitObserver* observer) { t_observer = observer; }

WaitScope::WaitScope() : observer_(t_observer) {
  if (observer_ && t_depth++ == 0) observer_->waiting();
}

WaitScope::~WaitScope() {
  if (observer_ && --t_depth == 0) observer_->resumed();
}

}  // namespace util
