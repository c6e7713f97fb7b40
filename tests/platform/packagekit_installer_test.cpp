// The PackageKit client against the stand-in daemon on a private bus.
#include "platform/linux/packagekit_installer.h"
#include "support/fake_packagekit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::linux_packagekit::PackageKitInstaller;
using util::ErrorKind;
using testsupport::FakePackageKit;

// Two packages still to install and one, ffmpeg, that is there already. The epoch in 1:4.1.0-2
// puts a colon inside a package id, which must come through unchanged. Only tesseract-ocr lists a
// tool, and that file in tool_dir() is how the tests tell whether an install took place.
util::Json tesseract_packages() {
  return util::Json::parse(R"({
    "tesseract-ocr": {"version": "5.3.0-2", "tools": {"tesseract": "#!/bin/sh\necho tesseract 5.3.0\n"}},
    "tesseract-ocr-eng": {"version": "1:4.1.0-2"},
    "ffmpeg": {"version": "7:5.1.6-0", "installed": true}
  })");
}

// Keeps the order in which the daemon was called and copies each entry, so a test can count the
// calls of one method and then look into their arguments.
std::vector<util::Json> calls_named(const FakePackageKit& fake, const std::string& method) {
  std::vector<util::Json> out;
  for (auto& c : fake.calls())
    if (c["method"] == method) out.push_back(c);
  return out;
}

TEST(PackageKitInstaller, ResolvesThenInstallsTheMissingPackagesInOneTransactionWithProgress) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  // 101 is the daemon's way of saying that the percentage is not known. Passed on as it is, it
  // would stand before 100 and break the sorted check below. The repeated 10 may show up once or
  // twice, since is_sorted accepts equal neighbours.
  fake.configure({{"packages", tesseract_packages()}, {"percentages", {0, 10, 10, 55, 101, 100}}});
  PackageKitInstaller installer(fake.address());
  std::vector<int> seen;
  auto result = installer.install_packages({"tesseract-ocr", "tesseract-ocr-eng", "ffmpeg"},
                                           [&](const platform::InstallStep& s) { seen.push_back(s.percent); });
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::filesystem::is_regular_file(fake.tool_dir() / "tesseract"));

  auto resolves = calls_named(fake, "Resolve");
  // The test must stop here on a wrong count, because the next line reads resolves[0].
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0]["names"], util::Json({"tesseract-ocr", "tesseract-ocr-eng", "ffmpeg"}));
  auto installs = calls_named(fake, "InstallPackages");
  ASSERT_EQ(installs.size(), 1u);
  // Only what is not installed yet, by the ids the package manager gave, trusted packages only.
  EXPECT_EQ(installs[0]["ids"], util::Json({"tesseract-ocr;5.3.0-2;amd64;debian-main",
                                            "tesseract-ocr-eng;1:4.1.0-2;amd64;debian-main"}));
  EXPECT_EQ(installs[0]["flags"], 2);
  // The hint tells the daemon that a user is present, so it may ask for a password instead of
  // turning the call down.
  EXPECT_EQ(installs[0]["hints"][0], "interactive=true");
}

TEST(PackageKitInstaller, NothingToInstallWhenEveryPackageIsInstalled) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  fake.configure({{"packages", tesseract_packages()}});
  PackageKitInstaller installer(fake.address());
  // Success here comes without a transaction that changes anything, so the user is not asked for a
  // password. The {} also shows that a caller may leave out the progress callback.
  EXPECT_TRUE(installer.install_packages({"ffmpeg"}, {}).ok());
  EXPECT_TRUE(calls_named(fake, "InstallPackages").empty());
}

TEST(PackageKitInstaller, AnUnknownPackageFailsByNameWithoutInstalling) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  fake.configure({{"packages", tesseract_packages()}});
  PackageKitInstaller installer(fake.address());
  // tesseract-ocr alone could be installed, but one unknown name stops the whole request, so the
  // user is never left with half of it.
  auto result = installer.install_packages({"tesseract-ocr", "whisper-cpp"}, {});
  EXPECT_EQ(result.error_kind(), ErrorKind::invalid_input);
  EXPECT_NE(result.error().find("whisper-cpp"), std::string::npos) << result.error();
  EXPECT_TRUE(calls_named(fake, "InstallPackages").empty());
  // The lists may have been stale: refreshed once, then asked again.
  EXPECT_EQ(calls_named(fake, "RefreshCache").size(), 1u);
  EXPECT_EQ(calls_named(fake, "Resolve").size(), 2u);
}

struct OutcomeCase {
  const char* outcome;
  ErrorKind expected;
  const char* message_part;
};

class PackageKitOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

// Both ways to install must report the same ending with the same kind of error, so each case runs
// once for packages and once for files.
TEST_P(PackageKitOutcomes, PackagesAndFilesReportHowTheTransactionEnded) {
  const OutcomeCase& c = GetParam();
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "install_files" : "install_packages");
    // A new daemon for each pass keeps the calls and files of the package run out of the file run.
    FakePackageKit fake;
    ASSERT_TRUE(fake.running());
    fake.configure({{"packages", tesseract_packages()}, {"outcome", c.outcome}});
    PackageKitInstaller installer(fake.address());
    auto result = files ? installer.install_files({fake.tool_dir() / "lirvex.deb"}, {})
                        : installer.install_packages({"tesseract-ocr"}, {});
    EXPECT_EQ(result.error_kind(), c.expected);
    EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
    // None of these endings may leave the tool behind, not even one where the daemon goes away
    // halfway.
    EXPECT_FALSE(std::filesystem::exists(fake.tool_dir() / "tesseract"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, PackageKitOutcomes,
    ::testing::Values(OutcomeCase{"decline", ErrorKind::refused, "authentication"},
                      OutcomeCase{"refuse-call", ErrorKind::refused, "not allowed"},
                      OutcomeCase{"fail", ErrorKind::network, "network unreachable"},
                      OutcomeCase{"locked", ErrorKind::busy, "lock"},
                      OutcomeCase{"vanish", ErrorKind::other, "stopped before it finished"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter name, so refuse-call
      // becomes refuse_call.
      std::string name = info.param.outcome;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// A password prompt nobody answers holds the transaction only until the quiet limit: then it is cancelled.
TEST(PackageKitInstaller, ATransactionThatNeverAnswersIsCancelledAtTheQuietLimit) {
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "install_files" : "install_packages");
    FakePackageKit fake;
    ASSERT_TRUE(fake.running());
    fake.configure({{"packages", tesseract_packages()}, {"outcome", "silent"}});
    // The second argument is the quiet limit, cut to 300 ms so that the test does not sit through
    // the default one.
    PackageKitInstaller installer(fake.address(), std::chrono::milliseconds(300));
    auto result = files ? installer.install_files({fake.tool_dir() / "lirvex.deb"}, {})
                        : installer.install_packages({"tesseract-ocr"}, {});
    EXPECT_EQ(result.error_kind(), ErrorKind::timed_out) << result.error();
    EXPECT_NE(result.error().find("cancelled"), std::string::npos) << result.error();
    // Giving up on the client's side is not enough: the daemon must be told once to end the
    // transaction, or it would stay open behind the error.
    EXPECT_EQ(calls_named(fake, "Cancel").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(fake.tool_dir() / "tesseract"));
  }
}

TEST(PackageKitInstaller, AVerifiedFileIsInstalledInOneCallSoTheUserIsAskedOnce) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  PackageKitInstaller installer(fake.address());
  const auto deb = fake.tool_dir() / "lirvex_1.2.0_amd64.deb";
  std::vector<int> seen;
  auto result = installer.install_files({deb}, [&](const platform::InstallStep& s) { seen.push_back(s.percent); });
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(seen.back(), 100);
  auto calls = calls_named(fake, "InstallFiles");
  // One call for the file means one question to the user; a second attempt with other flags would
  // show up here as a second call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["paths"], util::Json({deb.string()}));
  // A local file is never "trusted" to the daemon: asking for trusted-only is always refused.
  EXPECT_EQ(calls[0]["flags"], 0);
}

TEST(PackageKitInstaller, MissingListsAreRefreshedOnceThenTheInstallIsAskedAgain) {
  FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  // Until the lists are refreshed the archive offers nothing, as with a fresh system's empty lists.
  fake.configure({{"packages", tesseract_packages()}, {"lists", "missing"}});
  PackageKitInstaller installer(fake.address());
  std::vector<platform::InstallStep> seen;
  auto result = installer.install_packages({"tesseract-ocr"}, [&](const platform::InstallStep& s) { seen.push_back(s); });
  EXPECT_TRUE(result.ok()) << result.error();
  std::vector<std::string> methods;
  for (const auto& c : fake.calls()) methods.push_back(c["method"]);
  // The whole exchange in order: the first Resolve finds nothing, the lists are refreshed, the
  // second Resolve finds tesseract-ocr, and only then is it installed. Comparing the full list
  // also rules out a second refresh.
  EXPECT_EQ(methods, (std::vector<std::string>{"Resolve", "RefreshCache", "Resolve", "InstallPackages"}));
  ASSERT_FALSE(seen.empty());
  // The refresh is reported as its own phase, ahead of any install step, so the user can see what
  // the wait is for.
  EXPECT_EQ(seen.front().phase, platform::InstallPhase::refreshing);
  // The percentage must not fall when the client moves from the refresh to the install, although
  // the daemon runs them as separate transactions.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.percent < b.percent; }));

  // Stale lists: the download fails, the lists are refreshed, the install is asked again, once.
  FakePackageKit stale;
  ASSERT_TRUE(stale.running());
  stale.configure({{"packages", tesseract_packages()}, {"lists", "stale"}});
  PackageKitInstaller second(stale.address());
  EXPECT_TRUE(second.install_packages({"tesseract-ocr"}, {}).ok());
  EXPECT_EQ(calls_named(stale, "RefreshCache").size(), 1u);
  // The first of the two is the install that failed on the stale lists, the second the one asked
  // again after the refresh.
  EXPECT_EQ(calls_named(stale, "InstallPackages").size(), 2u);

  // A failure the lists cannot explain is not retried.
  FakePackageKit denied;
  ASSERT_TRUE(denied.running());
  denied.configure({{"packages", tesseract_packages()}, {"outcome", "decline"}});
  EXPECT_EQ(PackageKitInstaller(denied.address()).install_packages({"tesseract-ocr"}, {}).error_kind(),
            ErrorKind::refused);
  // Fresh lists would not change a declined password, and a retry would only ask the user again.
  EXPECT_TRUE(calls_named(denied, "RefreshCache").empty());
}

// PackageKit can be missing in two ways: a bus that has no such service, and an address with no
// bus behind it. Both give not_found, so a caller need not tell them apart.
TEST(PackageKitInstaller, NoPackageKitOnTheBusIsNotAvailable) {
  testsupport::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  PackageKitInstaller on_empty_bus(bus.address());
  EXPECT_EQ(on_empty_bus.install_packages({"ffmpeg"}, {}).error_kind(), ErrorKind::not_found);
  EXPECT_EQ(on_empty_bus.install_files({bus.folder() / "x.deb"}, {}).error_kind(), ErrorKind::not_found);

  // Here the connection itself fails before any method can be called; the error must still carry
  // some text.
  PackageKitInstaller without_bus("unix:path=" + (bus.folder() / "no-such-socket").string());
  auto result = without_bus.install_packages({"ffmpeg"}, {});
  EXPECT_EQ(result.error_kind(), ErrorKind::not_found);
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
