// Service calls that hang must not keep the window's commands and links from being answered.
#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "commands/command_call.h"
#include "commands/fake_service.h"
#include "runtime/runtime.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

// Holds every request of one route until released; counts those that arrived.
struct Gate {
  std::mutex m;
  std::condition_variable changed;
  int arrived = 0;
  bool released = false;

  void pass() {
    std::unique_lock lock(m);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock lock(m);
    // Generous: only a broken run waits this long, and then the check fails.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    changed.notify_all();
  }
  bool is_released() {
    std::lock_guard lock(m);
    return released;
  }
};

// Asks start_login and routes a link while `hang` has left calls hanging; both must be answered before release.
void expect_answers_while_hanging(testsupport::AppFixture& fx, app::Dispatcher& dispatcher, Gate& gate) {
  std::promise<util::Result<std::string>> login;
  ASSERT_TRUE(dispatcher.dispatch("start_login", util::Json::object(),
                                  [&](util::Result<std::string> answer) { login.set_value(std::move(answer)); }));
  app::route_deep_links(fx.app, {"lirvex://integrations"});
  auto login_answer = login.get_future();
  const bool login_first = login_answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool link_first = testsupport::wait_until([&] { return !fx.events->events().empty(); });
  EXPECT_FALSE(gate.is_released());  // both were answered while every call still hung
  gate.release();
  fx.app.runtime->drain();
  ASSERT_TRUE(login_first);
  EXPECT_TRUE(login_answer.get().ok());
  EXPECT_TRUE(link_first);
  EXPECT_EQ(fx.events->events().front().first, "desktop-integrations-connected");
}

TEST(PoolWaits, WindowCommandsAndLinksAnswerWhileServiceCallsHang) {
  testsupport::AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  // The service takes every status request and answers none until the test lets it.
  Gate gate;
  testsupport::FakeServer service;
  service.server().Get("/api/desktop/integrations/status", [&](const httplib::Request&, httplib::Response& res) {
    gate.pass();
    res.set_content("{}", "application/json");
  });
  testsupport::use_service(fx, service.base());

  app::Dispatcher dispatcher(fx.app);
  // As many as a task pool sized by the processor count ever had threads (and the fake serves at once).
  const int hanging = 8;
  for (int i = 0; i < hanging; ++i) {
    ASSERT_TRUE(dispatcher.dispatch("get_integration_status", util::Json::object(), [](util::Result<std::string>) {}));
  }
  ASSERT_TRUE(gate.wait_for_arrivals(hanging)) << gate.arrived;
  expect_answers_while_hanging(fx, dispatcher, gate);
}

// More calls than the pool's ceiling of threads at work, all waiting on one token refresh that the provider
// holds: one waits on the provider, the rest on the refresh lock, and none of them takes a share of the ceiling.
TEST(PoolWaits, MoreCallsThanTheCeilingWaitingOnOneRefresh) {
  testsupport::AppFixture fx;
  Gate gate;
  testsupport::FakeServer provider;
  std::atomic<int> refreshes{0};
  provider.server().Post("/auth/v1/token", [&](const httplib::Request&, httplib::Response& res) {
    ++refreshes;
    gate.pass();
    res.set_content(R"({"access_token":"fresh","expires_in":3600})", "application/json");
  });
  testsupport::ScopedEnv provider_url("VITE_SUPABASE_URL", provider.base().c_str());
  testsupport::FakeServer service;
  std::atomic<int> statuses{0};
  service.server().Get("/api/desktop/integrations/status", [&](const httplib::Request&, httplib::Response& res) {
    ++statuses;
    res.set_content("{}", "application/json");
  });
  testsupport::use_service(fx, service.base());
  auth::supabase::Session expired;
  expired.access_token = "old";
  expired.refresh_token = "refresh";
  expired.expires_at = 1;
  expired.user_id = "user-1";
  ASSERT_TRUE(fx.state().session->set_session(expired).ok());

  app::Dispatcher dispatcher(fx.app);
  const int hanging = static_cast<int>(runtime::kTaskThreadCeiling) + 6;
  for (int i = 0; i < hanging; ++i) {
    ASSERT_TRUE(dispatcher.dispatch("get_integration_status", util::Json::object(), [](util::Result<std::string>) {}));
  }
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  expect_answers_while_hanging(fx, dispatcher, gate);
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(statuses.load(), hanging);
}

}  // namespace
