// The Features screen's commands through the dispatcher: the list, an install with its progress events.
#include "support/app_fixture.h"
#include "support/fake_package_installer.h"
#include "support/media_machine.h"
#include "commands/command_call.h"

#include <gtest/gtest.h>

using testsupport::call;

// The list is read before the program exists and the install runs after it does, so one fixture
// covers both states. Both answers are checked as raw text, which also fixes the order of the JSON
// keys.
TEST(FeaturesCommands, ListAndInstallWithProgressEvents) {
  testsupport::MediaMachine m;
  testsupport::AppFixture fx{m.shared_tools()};
  const std::string list = call(fx, "list_features");
  ASSERT_EQ(list.rfind("ok:[{\"id\":\"documents\",\"name\":\"Documents\",", 0), 0u) << list;
  EXPECT_NE(list.find("{\"id\":\"ocr\",\"name\":\"Text in images\""), std::string::npos);

  // With the program already in the machine's tool folder and no package manager set on the
  // application, the install ends ready by finding it there.
  testsupport::make_program(m.path_dir / "tesseract");
  const std::string installed = call(fx, "install_feature", R"({"id":"ocr"})");
  EXPECT_NE(installed.find("\"installed\":true,\"ready\":true,\"detail\":\"Ready. New screenshots and photos get their "
                           "text saved.\""),
            std::string::npos)
      << installed;
  // The whole event list is compared, so an extra, absent or reordered event fails: 20 percent
  // first, then 100, with nothing in between.
  EXPECT_EQ(fx.events->events(),
            (std::vector<std::pair<std::string, std::string>>{
                {"feature-install-progress",
                 "{\"id\":\"ocr\",\"message\":\"Installing\",\"percent\":20,\"phase\":\"installing\"}"},
                {"feature-install-progress",
                 "{\"id\":\"ocr\",\"message\":\"Installing\",\"percent\":100,\"phase\":\"installing\"}"}}));
  // Feature ids match by exact case, and the error repeats the id as it was sent.
  EXPECT_EQ(call(fx, "install_feature", R"({"id":"OCR"})"), "err:Unknown feature: OCR");
}

// The desktop's package manager reaches the install through the application handle.
TEST(FeaturesCommands, InstallUsesTheApplicationsPackageManager) {
  testsupport::MediaMachine m;
  testsupport::AppFixture fx{m.shared_tools()};
  auto packages = std::make_shared<testsupport::FakePackageInstaller>();
  packages->tool_dir = m.path_dir.path();
  // The key is the package name, the value the program file it brings and that file's script.
  packages->programs["tesseract-ocr"] = {"tesseract", "#!/bin/sh\nexit 0\n"};
  fx.app.packages = packages;
  const std::string installed = call(fx, "install_feature", R"({"id":"ocr"})");
  EXPECT_NE(installed.find("\"detail\":\"Ready. New screenshots and photos get their text saved.\""), std::string::npos)
      << installed;
  // One inner list means one request: the program and its English data are asked for together.
  EXPECT_EQ(packages->asked, (std::vector<std::vector<std::string>>{{"tesseract-ocr", "tesseract-ocr-eng"}}));
  EXPECT_EQ(fx.events->events().size(), 4u);  // 20, two relayed percentages, 100
}
