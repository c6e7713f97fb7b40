// The PackageKit client against the stand-in daemon on a private bus.
#include "platform/linux/packagekit_installer.h"
#include "support/fake_packagekit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::InstallOutcome;
using platform::linux_packagekit::PackageKitInstaller;
using testsupport::FakePackageKit;

util::Json tesseract_packages() {
  return util::Json::parse(R"({
    "tesseract-ocr": {"version": "5.3.0-2", "tools": {"tesseract": "#!/bin/sh\necho tesseract 5.3.0\n"}},
    "tesseract-ocr-eng": {"version": "1:4.1.0-2"},
    "ffmpeg": {"version": "7:5.1.6-0", "installed": true}
  })");
}

std::vector<util::Json> calls_named(const FakePackageKit& fake, const std::string& method) {
  std::vector<util::Json> out;
  for (auto& c : fake.calls())
    if (c["method"] == method) out.push_back(c);
  return out;
}

TEST(PackageKitInstaller, ResolvesThenInstallsTheMissingPackagesInOneTransactionWithProgress) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  fake.configure({{"packages", tesseract_packages()}, {"percentages", {0, 10, 10, 55, 101, 100}}});
  PackageKitInstaller installer(fake.address());
  std::vector<int> seen;
  auto result = installer.install_packages({"tesseract-ocr", "tesseract-ocr-eng", "ffmpeg"},
                                           [&](int percent) { seen.push_back(percent); });
  EXPECT_EQ(result.outcome, InstallOutcome::installed) << result.message;
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 55, 100}));  // repeats and "unknown" (101) are not relayed
  EXPECT_TRUE(std::filesystem::is_regular_file(fake.tool_dir() / "tesseract"));

  auto resolves = calls_named(fake, "Resolve");
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0]["names"], util::Json({"tesseract-ocr", "tesseract-ocr-eng", "ffmpeg"}));
  auto installs = calls_named(fake, "InstallPackages");
  ASSERT_EQ(installs.size(), 1u);
  // Only what is not installed yet, by the ids the package manager gave, trusted packages only.
  EXPECT_EQ(installs[0]["ids"], util::Json({"tesseract-ocr;5.3.0-2;amd64;debian-main",
                                            "tesseract-ocr-eng;1:4.1.0-2;amd64;debian-main"}));
  EXPECT_EQ(installs[0]["flags"], 2);
  EXPECT_EQ(installs[0]["hints"][0], "interactive=true");
}

TEST(PackageKitInstaller, NothingToInstallWhenEveryPackageIsInstalled) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  fake.configure({{"packages", tesseract_packages()}});
  PackageKitInstaller installer(fake.address());
  EXPECT_EQ(installer.install_packages({"ffmpeg"}, {}).outcome, InstallOutcome::installed);
  EXPECT_TRUE(calls_named(fake, "InstallPackages").empty());
}

TEST(PackageKitInstaller, AnUnknownPackageFailsByNameWithoutInstalling) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  fake.configure({{"packages", tesseract_packages()}});
  PackageKitInstaller installer(fake.address());
  auto result = installer.install_packages({"tesseract-ocr", "whisper-cpp"}, {});
  EXPECT_EQ(result.outcome, InstallOutcome::failed);
  EXPECT_NE(result.message.find("whisper-cpp"), std::string::npos) << result.message;
  EXPECT_TRUE(calls_named(fake, "InstallPackages").empty());
}

struct OutcomeCase {
  const char* outcome;
  InstallOutcome expected;
  const char* message_part;
};

class PackageKitOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(PackageKitOutcomes, PackagesAndFilesReportHowTheTransactionEnded) {
  const OutcomeCase& c = GetParam();
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "install_files" : "install_packages");
    FakePackageKit fake;
    ASSERT_TRUE(fake.running());
    fake.configure({{"packages", tesseract_packages()}, {"outcome", c.outcome}});
    PackageKitInstaller installer(fake.address());
    auto result = files ? installer.install_files({fake.tool_dir() / "lirvex.deb"}, {})
                        : installer.install_packages({"tesseract-ocr"}, {});
    EXPECT_EQ(result.outcome, c.expected);
    EXPECT_NE(result.message.find(c.message_part), std::string::npos) << result.message;
    EXPECT_FALSE(std::filesystem::exists(fake.tool_dir() / "tesseract"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, PackageKitOutcomes,
    ::testing::Values(OutcomeCase{"decline", InstallOutcome::declined, "authentication"},
                      OutcomeCase{"refuse-call", InstallOutcome::declined, "not allowed"},
                      OutcomeCase{"fail", InstallOutcome::failed, "network unreachable"},
                      OutcomeCase{"vanish", InstallOutcome::failed, "stopped before it finished"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) {
      std::string name = info.param.outcome;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

TEST(PackageKitInstaller, FilesAreInstalledByAbsolutePathAndAskedAgainWhenUntrusted) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  PackageKitInstaller installer(fake.address());
  const auto deb = fake.tool_dir() / "lirvex_1.2.0_amd64.deb";
  std::vector<int> seen;
  auto result = installer.install_files({deb}, [&](int p) { seen.push_back(p); });
  EXPECT_EQ(result.outcome, InstallOutcome::installed) << result.message;
  EXPECT_EQ(seen, (std::vector<int>{0, 50, 100}));
  auto first = calls_named(fake, "InstallFiles");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["paths"], util::Json({deb.string()}));
  EXPECT_EQ(first[0]["flags"], 2);

  fake.configure({{"outcome", "untrusted-only"}});
  result = installer.install_files({deb}, {});
  EXPECT_EQ(result.outcome, InstallOutcome::installed) << result.message;
  auto all = calls_named(fake, "InstallFiles");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["flags"], 2);
  EXPECT_EQ(all[2]["flags"], 0);
}

TEST(PackageKitInstaller, NoPackageKitOnTheBusIsNotAvailable) {
  testsupport::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  PackageKitInstaller on_empty_bus(bus.address());
  EXPECT_EQ(on_empty_bus.install_packages({"ffmpeg"}, {}).outcome, InstallOutcome::not_available);
  EXPECT_EQ(on_empty_bus.install_files({bus.folder() / "x.deb"}, {}).outcome, InstallOutcome::not_available);

  PackageKitInstaller without_bus("unix:path=" + (bus.folder() / "no-such-socket").string());
  auto result = without_bus.install_packages({"ffmpeg"}, {});
  EXPECT_EQ(result.outcome, InstallOutcome::not_available);
  EXPECT_FALSE(result.message.empty());
}

}  // namespace
