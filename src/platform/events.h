// platform::EventSink: named events from the native side to the page (payload as JSON text).
#pragma once

#include <string>

namespace platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe to call from any thread; events reach the page in the order they were emitted.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

}  // namespace platform
