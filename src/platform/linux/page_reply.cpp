/*
 * Turns a delivery function into a copyable callable whose copies share one atomic flag: the first
 * call, or failing that the loss of the last copy, queues the delivery on the main thread.
 */
#include "platform/linux/page_reply.h"

#include "platform/linux/main_thread.h"

#include <atomic>
#include <memory>

namespace platform::gtk {

namespace {

struct ReplyState {
  explicit ReplyState(DeliverReply d) : deliver(std::move(d)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  // The last holder is gone: whoever had the answer never gave it.
  ~ReplyState() {
    if (answered.exchange(true)) return;
    run_on_main([deliver = std::move(deliver)] { deliver(std::nullopt); });
  }
  DeliverReply deliver;
  std::atomic<bool> answered{false};
};

}  // namespace

std::function<void(std::string)> make_page_reply(DeliverReply deliver) {
  auto state = std::make_shared<ReplyState>(std::move(deliver));
  return [state](std::string text) {
    if (state->answered.exchange(true)) return;
    // Capturing state keeps deliver alive until the main thread has run this.
    run_on_main([state, text = std::move(text)]() mutable { state->deliver(std::move(text)); });
  };
}

}  // namespace platform::gtk
