/*
 * Checks that the callback from make_page_reply gives the page exactly one answer, whether a
 * handler calls it, calls it twice or drops it, on this thread or another. Each case runs its
 * handler, turns the main loop so that queued deliveries arrive, and compares what the page
 * recorded with the expected list.
 */
#include "platform/linux/main_thread.h"
#include "platform/linux/page_reply.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::gtk::make_page_reply;

// What reached the page, in order; "<dropped>" for an answer nobody gave.
struct Page {
  std::vector<std::string> delivered;
  platform::gtk::DeliverReply deliver() {
    return [this](std::optional<std::string> text) { delivered.push_back(text ? *text : "<dropped>"); };
  }
};

// Queued deliveries run when the main loop turns.
void turn_main_loop() {
  // FALSE keeps this from blocking: it ends once nothing is ready. The handlers join their threads
  // first, so whatever those queued is already waiting.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

TEST(PageReply, EachMessageIsAnsweredExactlyOnce) {
  platform::gtk::mark_main_thread();
  struct Case {
    const char* name;
    std::function<void(std::function<void(std::string)>)> handler;  // what the application does with the answer
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"answered here", [](auto answer) { answer("{\"ok\":true}"); }, {"{\"ok\":true}"}},
      {"answered twice", [](auto answer) { answer("first"), answer("second"); }, {"first"}},
      {"dropped here", [](auto) {}, {"<dropped>"}},
      {"answered on another thread", [](auto answer) { std::thread([answer] { answer("late"); }).join(); }, {"late"}},
      {"dropped on another thread", [](auto answer) { std::thread([a = std::move(answer)] {}).join(); }, {"<dropped>"}},
  };
  for (const auto& c : cases) {
    Page page;
    c.handler(make_page_reply(page.deliver()));
    // The deliver callback holds a pointer to page, so deliveries must run before page goes out of
    // scope.
    turn_main_loop();
    EXPECT_EQ(page.delivered, c.expected) << c.name;
  }
}
