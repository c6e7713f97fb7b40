// Service calls that hang must not keep the window's commands and links from being answered.
#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "commands/command_call.h"
#include "commands/fake_service.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

TEST(PoolWaits, WindowCommandsAndLinksAnswerWhileServiceCallsHang) {
  testsupport::AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  // The service takes every status request and answers none until the test lets it.
  std::mutex m;
  std::condition_variable changed;
  int arrived = 0;
  bool released = false;
  testsupport::FakeServer service;
  service.server().Get("/api/desktop/integrations/status", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    res.set_content("{}", "application/json");
  });
  testsupport::use_service(fx, service.base());
  auto release = [&] {
    std::lock_guard lock(m);
    released = true;
    changed.notify_all();
  };

  app::Dispatcher dispatcher(fx.app);
  // As many as a task pool sized by the processor count ever had threads (and the fake serves at once).
  const int hanging = 8;
  for (int i = 0; i < hanging; ++i) {
    ASSERT_TRUE(dispatcher.dispatch("get_integration_status", util::Json::object(), [](util::Result<std::string>) {}));
  }
  {
    std::unique_lock lock(m);
    // Generous: only a broken run waits this long, and then the check below fails.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == hanging; })) << arrived;
  }

  std::promise<util::Result<std::string>> login;
  ASSERT_TRUE(dispatcher.dispatch("start_login", util::Json::object(),
                                  [&](util::Result<std::string> answer) { login.set_value(std::move(answer)); }));
  app::route_deep_links(fx.app, {"lirvex://integrations"});
  auto login_answer = login.get_future();
  const bool login_first = login_answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool link_first = testsupport::wait_until([&] { return !fx.events->events().empty(); });
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(released);  // both were answered while every status call still hung
  }
  release();
  fx.app.runtime->drain();
  ASSERT_TRUE(login_first);
  EXPECT_TRUE(login_answer.get().ok());
  EXPECT_TRUE(link_first);
  EXPECT_EQ(fx.events->events().front().first, "desktop-integrations-connected");
}

}  // namespace
