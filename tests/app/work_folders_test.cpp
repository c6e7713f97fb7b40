#include "app/work_folders.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// At start, the work folders that ended processes left (a transcription's whole audio among them) go; one a
// running process holds stays, and so does a verified installer left for the user less than a week ago.
TEST(WorkFolders, WhatEndedProcessesLeftGoesAtStart) {
  testsupport::TempDir temp;
  auto left = [&](const std::string& name, int days_old = 0) {
    testsupport::write_file(temp / name / "audio.wav", "sound");
    fs::last_write_time(temp / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
  };
  left("lirvex-whisper-a1b2c3");
  left("lirvex-yt-AbCdEf12345-a1b2c3");
  left("lirvex-update-k1k2k3", 2);
  left("lirvex-update-o1o2o3", 8);
  left("lirvex-whisper-h1h2h3");
  const int held = ::open((temp / "lirvex-whisper-h1h2h3").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  left("my-notes", 30);

  EXPECT_EQ(app::remove_abandoned_work_folders(temp.path()), 3u);
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"lirvex-update-k1k2k3", "lirvex-whisper-h1h2h3", "my-notes"}));
  ::close(held);
}

}  // namespace
