// One rising bar over what the real daemon reports: its recorded signal sequences, replayed into the bar and
// through the stand-in daemon into the client.
#include "platform/linux/packagekit_installer.h"
#include "platform/linux/packagekit_progress.h"
#include "support/fake_packagekit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::InstallPhase;
using platform::InstallStep;
using platform::linux_packagekit::ProgressBar;

std::string recording(const std::string& name) {
  return std::string(LIRVEX_SOURCE_DIR) + "/tests/fixtures/packagekit/" + name;
}

// Each change of the recording fed to a fresh bar, with the raw percentage and status it came with.
struct Fed {
  InstallStep step;
  unsigned status;
  int raw;
};

std::vector<Fed> replay(const std::string& name) {
  const util::Json changes = util::Json::parse(testsupport::read_file(recording(name))).at("install");
  ProgressBar bar;
  std::vector<Fed> out;
  unsigned status = 0;
  for (const auto& change : changes) {
    if (change.contains("Status")) {
      status = change["Status"].get<unsigned>();
      if (auto s = bar.status(status)) out.push_back({*s, status, -1});
    }
    if (change.contains("Percentage")) {
      const unsigned raw = change["Percentage"].get<unsigned>();
      if (auto s = bar.percentage(raw)) out.push_back({*s, status, static_cast<int>(raw)});
    }
  }
  if (auto s = bar.done()) out.push_back({*s, status, -1});
  return out;
}

std::vector<InstallPhase> phases(const std::vector<Fed>& fed) {
  std::vector<InstallPhase> out;
  for (const auto& f : fed)
    if (out.empty() || out.back() != f.step.phase) out.push_back(f.step.phase);
  return out;
}

TEST(PackageKitProgress, TheRecordedSequencesMakeOneRisingBarWithThePhasesNamed) {
  for (const char* name : {"install_packages_tesseract.json", "install_files_update.json"}) {
    SCOPED_TRACE(name);
    const auto fed = replay(name);
    ASSERT_FALSE(fed.empty());
    for (size_t i = 1; i < fed.size(); ++i) EXPECT_GE(fed[i].step.percent, fed[i - 1].step.percent) << i;
    EXPECT_EQ(fed.back().step.percent, 100);
    // Authorized, queued behind nothing for a moment (not named a wait), the cache opened, downloaded, installed.
    EXPECT_EQ(phases(fed), (std::vector<InstallPhase>{InstallPhase::installing, InstallPhase::downloading,
                                                      InstallPhase::installing}));
    // The cache is opened (0, 100, 0, 50, 100) without filling the bar; the install itself moves it to the end.
    int before_download = 0, last_install = 0;
    for (const auto& f : fed) {
      if (f.step.phase == InstallPhase::installing && f.raw >= 0 && f.status != 9) before_download = f.step.percent;
      if (f.status == 9 && f.raw >= 0) last_install = f.step.percent;
    }
    EXPECT_LE(before_download, 30);
    EXPECT_GE(last_install, 90);
  }
}

TEST(PackageKitProgress, TheInstallMovesTheBarAllAlongInsteadOfSittingStill) {
  // The daemon restarts at 1 % when it turns from downloading to installing: the bar goes on from where the
  // download left it and rises with nearly every step of the install.
  const auto fed = replay("install_packages_tesseract.json");
  int install_steps = 0;
  for (const auto& f : fed) install_steps += f.status == 9 && f.raw >= 0;
  EXPECT_GE(install_steps, 30);
}

TEST(PackageKitProgress, WaitingForAnotherInstallIsNamedAndHoldsTheBar) {
  ProgressBar bar;
  ASSERT_TRUE(bar.status(8));
  ASSERT_TRUE(bar.percentage(40));
  auto waiting = bar.status(30);  // waiting for the package manager's lock
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->phase, InstallPhase::waiting);
  auto again = bar.status(9);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, InstallPhase::installing);
  EXPECT_EQ(again->percent, waiting->percent);
  EXPECT_FALSE(bar.percentage(101));  // "not known" moves nothing
  EXPECT_FALSE(bar.status(2));        // setting up again after installing began: no step back
}

TEST(PackageKitProgress, AHeldLockIsOneSteadyWaitUntilWorkShows) {
  ProgressBar bar;
  std::vector<InstallPhase> seen;
  auto note = [&](std::optional<InstallStep> s) {
    if (s) seen.push_back(s->phase);
  };
  note(bar.status(1));  // queued: nothing else need be running
  note(bar.status(2));
  // The daemon retries the lock each second, turning to "running" in between.
  for (int i = 0; i < 4; ++i) {
    note(bar.status(30));
    note(bar.status(3));
    note(bar.percentage(101));
  }
  note(bar.status(8));
  EXPECT_EQ(seen, (std::vector<InstallPhase>{InstallPhase::installing, InstallPhase::waiting,
                                             InstallPhase::downloading}));

  ProgressBar other;  // a bar that moves ends the wait too
  note(other.status(30));
  auto moved = other.percentage(50);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->phase, InstallPhase::installing);
}

TEST(PackageKitProgress, TheClientRelaysTheRecordedSequenceReplayedByTheStandIn) {
  testsupport::FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  fake.configure({{"packages", {{"tesseract-ocr", {{"version", "5.3.0-2"}}}}},
                  {"replay", recording("install_packages_tesseract.json")}});
  platform::linux_packagekit::PackageKitInstaller installer(fake.address());
  std::vector<InstallStep> seen;
  auto result = installer.install_packages({"tesseract-ocr"}, [&](const InstallStep& s) { seen.push_back(s); });
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.percent < b.percent; }));
  EXPECT_EQ(seen.back().percent, 100);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& s) { return s.phase == InstallPhase::downloading; }));
  EXPECT_GE(seen.size(), 30u);
}

}  // namespace
