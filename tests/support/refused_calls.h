// Makes the kernel refuse chosen system calls on one thread, as a file system that cannot do something would
// (exFAT through FUSE refuses hard links; a read-only folder refuses unlinking even root).
#pragma once

#include <functional>
#include <vector>

namespace testsupport {

struct Refusal {
  long call;  // a __NR_ number
  int error;  // the errno it answers with
};

// Runs `body` on a thread of its own on which every call in `refusals` fails with its errno; the refusal
// cannot be lifted, so it ends with that thread. False when the kernel would not install it.
bool run_with_refusals(const std::vector<Refusal>& refusals, const std::function<void()>& body);

}  // namespace testsupport
