/*
 * Checks the tray's menu, its callbacks and its failure handling without a desktop. A fake host
 * keeps the icon it is given, and the tests then call that icon's handlers as a real host would,
 * watching the fixture's window calls and a quit counter.
 */
#include "support/app_fixture.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

namespace {

// `failure` is read on each create, so a test can let one start succeed and the next fail with the
// same host.
struct FakeHost : platform::TrayHost {
  util::Status create(platform::TrayIcon icon) override {
    made = std::move(icon);
    return failure ? util::Status(util::err(*failure)) : util::Status();
  }
  platform::TrayIcon made;
  std::optional<std::string> failure;
};

TEST(Tray, MenuItemsAndTheirActions) {
  testsupport::AppFixture fx;
  FakeHost host;
  int quits = 0;
  ASSERT_TRUE(tray::setup_tray(host, fx.app, "png-bytes", [&] { ++quits; }).ok());
  ASSERT_EQ(host.made.items.size(), 2u);
  EXPECT_EQ(host.made.items[0].id, "show");
  EXPECT_EQ(host.made.items[0].text, "Show Lirvex");
  EXPECT_EQ(host.made.items[1].id, "quit");
  EXPECT_EQ(host.made.items[1].text, "Quit");
  EXPECT_EQ(host.made.png, "png-bytes");

  host.made.on_menu("show");
  EXPECT_EQ(fx.window->calls(), (std::vector<std::string>{"show", "focus"}));
  // An unknown id must do nothing: the list below grows by one show and focus pair only, which the
  // left click accounts for.
  host.made.on_menu("other");
  host.made.on_left_click();
  EXPECT_EQ(fx.window->calls(), (std::vector<std::string>{"show", "focus", "show", "focus"}));
  EXPECT_EQ(quits, 0);
  host.made.on_menu("quit");
  EXPECT_EQ(quits, 1);
}

TEST(Tray, NoWindowIsNoFailure) {
  testsupport::AppFixture fx;
  // Without a window the handlers have nothing to show; the test passes when both calls simply
  // return.
  fx.app.main_window = nullptr;
  FakeHost host;
  ASSERT_TRUE(tray::setup_tray(host, fx.app, "png", [] {}).ok());
  host.made.on_menu("show");
  host.made.on_left_click();
}

TEST(Tray, MissingIconOrHostFailureIsAnError) {
  testsupport::AppFixture fx;
  FakeHost host;
  // The host would succeed here, so this error can come only from the empty image.
  EXPECT_FALSE(tray::setup_tray(host, fx.app, "", [] {}).ok());
  host.failure = "no menu";
  auto status = tray::setup_tray(host, fx.app, "png", [] {});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no menu");
}

TEST(Tray, AStartThatFailsIsReportedAndTheApplicationCarriesOn) {
  testsupport::AppFixture fx;
  FakeHost host;
  int quits = 0;
  EXPECT_TRUE(tray::start_tray(host, fx.app, "png", [&] { ++quits; }));
  host.failure = "no menu";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tray::start_tray(host, fx.app, "png", [&] { ++quits; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tray] could not start, carrying on without a tray icon: no menu\n");
  EXPECT_EQ(quits, 0);
}

}  // namespace
