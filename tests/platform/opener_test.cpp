// The GIO opener on a machine where GIO knows no handler, so every target reaches xdg-open.
#include "platform/linux/gio_opener.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// No desktop files, no session bus, and a PATH holding only the fake xdg-open a test writes.
class Opener : public ::testing::Test {
 protected:
  Opener()
      : home_env_("HOME", (dir_ / "home").c_str()),
        data_env_("XDG_DATA_HOME", (dir_ / "data").c_str()),
        data_dirs_env_("XDG_DATA_DIRS", (dir_ / "data").c_str()),
        config_env_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
        config_dirs_env_("XDG_CONFIG_DIRS", (dir_ / "config").c_str()),
        bus_env_("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str()),
        display_env_("DISPLAY", nullptr),
        wayland_env_("WAYLAND_DISPLAY", nullptr),
        path_env_("PATH", (dir_ / "bin").c_str()) {
    for (const char* sub : {"home", "data", "config", "bin"}) fs::create_directories(dir_ / sub);
    write_file(dir_ / "file.txt", "x");
  }

  void fake_xdg_open(const std::string& body) {
    write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\n" + body);
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  // Each way in: a URL, a file, and revealing a file (no file manager on the bus: its folder is opened).
  std::vector<std::pair<std::string, util::Status>> open_all() {
    platform::gtk::GioOpener opener;
    return {{"open_url", opener.open_url("https://example.invalid/page")},
            {"open_path", opener.open_path(dir_ / "file.txt")},
            {"reveal", opener.reveal(dir_ / "file.txt")}};
  }

  TempDir dir_;
  ScopedEnv home_env_, data_env_, data_dirs_env_, config_env_, config_dirs_env_, bus_env_, display_env_,
      wayland_env_, path_env_;
};

// People read a plain sentence for what did not open; the opener's own words (xdg-open prints its usage or the
// methods it tried, many lines of them) go to the log.
TEST_F(Opener, SaysPlainlyWhatDidNotOpenAndLogsTheRawWords) {
  struct Case {
    const char* name;
    std::string script;
    const char* logged;  // null: success
  };
  const Case cases[] = {
      {"opened", "exit 0\n", nullptr},
      {"no method",
       "echo \"xdg-open: no method available for opening '$1'\" >&2\necho 'Usage: xdg-open { file | URL }' >&2\nexit 3\n",
       "xdg-open: no method available for opening '"},
      {"silent failure", "exit 4\n", "exit status 4"},
  };
  const std::pair<const char*, const char*> sentences[] = {
      {"open_url", "No web browser opened the page. Choose a default web browser"},
      {"open_path", "No program on this computer opens this kind of file."},
      {"reveal", "No file manager opened the folder."},
  };
  for (const auto& c : cases) {
    fake_xdg_open(c.script);
    ::testing::internal::CaptureStderr();
    const auto results = open_all();
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const auto& [way, status] : results) {
      if (!c.logged) {
        EXPECT_TRUE(status.ok()) << c.name << " " << way << ": " << status.error();
        continue;
      }
      ASSERT_FALSE(status.ok()) << c.name << " " << way;
      const char* sentence = nullptr;
      for (const auto& [w, s] : sentences) {
        if (way == w) sentence = s;
      }
      EXPECT_EQ(status.error().rfind(sentence, 0), 0u) << c.name << " " << way << ": " << status.error();
      EXPECT_EQ(status.error().find("xdg-open"), std::string::npos) << c.name << " " << way << ": " << status.error();
      EXPECT_EQ(status.error().find('\n'), std::string::npos) << c.name << " " << way;
      EXPECT_EQ(status.error_kind(), util::ErrorKind::not_found) << c.name << " " << way;
    }
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    }
  }
}

// A sign-in address carries its state in the query: neither the sentence nor the log repeats it.
TEST_F(Opener, KeepsTheQueryOfAnAddressOutOfTheLog) {
  fake_xdg_open("echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  platform::gtk::GioOpener opener;
  ::testing::internal::CaptureStderr();
  const auto status = opener.open_url("https://example.invalid/auth/sign-in?desktop=1&state=s3cr3t-state");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().find("s3cr3t"), std::string::npos) << status.error();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_NE(log.find("https://example.invalid/auth/sign-in"), std::string::npos) << log;
}

TEST_F(Opener, FailsWithoutAnyHandler) {
  for (const auto& [way, status] : open_all()) EXPECT_FALSE(status.ok()) << way;
}

// xdg-open may hand the target to a program that keeps its streams open; its own exit is what counts.
TEST_F(Opener, DoesNotWaitForTheStartedHandler) {
  const fs::path release = dir_ / "release";
  fake_xdg_open("( while " + testsupport::shell_awaits(release) + "; do /bin/sleep 0.05; done ) &\nexit 0\n");
  auto pending = std::async(std::launch::async, [] {
    platform::gtk::GioOpener opener;
    return opener.open_url("https://example.invalid/");
  });
  const bool returned = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  write_file(release, "");
  ASSERT_TRUE(returned) << "the opener waited for the handler";
  EXPECT_TRUE(pending.get().ok());
}

}  // namespace
