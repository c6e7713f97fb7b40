// The answer to one page message: delivered exactly once on the GTK main thread. A handler that lets the
// answer go without calling it still settles the page's promise, with an error, instead of leaving it pending.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::gtk {

// `deliver` receives the answer text, or nothing when the answer was dropped; it runs once, on the main thread.
using DeliverReply = std::function<void(std::optional<std::string> answer)>;

// The callable handed to the application: call it once with the answer (from any thread); later calls are ignored.
std::function<void(std::string)> make_page_reply(DeliverReply deliver);

}  // namespace platform::gtk
