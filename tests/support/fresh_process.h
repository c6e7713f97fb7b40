// Runs a test body in a new copy of the test process, where process-wide state (such as the embedding
// model slot) starts empty; failures inside are reported by the calling test.
#pragma once

#include <functional>

namespace testsupport {

void in_fresh_process(const std::function<void()>& body);

}  // namespace testsupport
