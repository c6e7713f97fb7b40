// The tray's start on a machine whose cache folder cannot be written.
#include "platform/linux/indicator_tray.h"
#include "support/app_fixture.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The folder fails to open because a regular file named cache sits on its path, so even a run as
// root cannot create cache/lirvex.
TEST(IndicatorTray, AnUnwritableCacheFolderStopsOnlyTheTray) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "cache", "a file where the cache folder should be");
  platform::gtk::IndicatorTray tray("app.lirvex.Test", dir / "cache" / "lirvex");
  testsupport::AppFixture fx;
  int quits = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tray::start_tray(tray, fx.app, "png", [&] { ++quits; }));
  const std::string err = testing::internal::GetCapturedStderr();
  // A result of 0 means the log begins with this sentence; the path after it changes with the
  // temporary folder.
  EXPECT_EQ(err.rfind("[tray] could not start, carrying on without a tray icon: could not write the tray icon to ", 0),
            0u)
      << err;
  EXPECT_EQ(quits, 0);
}

}  // namespace
