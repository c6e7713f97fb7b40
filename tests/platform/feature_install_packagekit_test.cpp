// "Text in images" and "Video & audio" go from missing to ready through Install, with the package manager's
// progress, against the stand-in PackageKit on a private bus.
#include "features/features.h"
#include "platform/linux/packagekit_installer.h"
#include "support/fake_packagekit.h"
#include "support/fake_server.h"
#include "support/sha256.h"
#include "support/media_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace fs = std::filesystem;
namespace tools = indexer::media::tools;

namespace {

using testsupport::sha256_hex;
using Events = std::vector<std::tuple<std::string, std::string, int>>;

// Returns a reference into the list, so it must not be kept longer than the list itself. An
// unknown id throws, which fails the test instead of reading a feature that is not there.
const features::FeatureInfo& entry(const std::vector<features::FeatureInfo>& list, const std::string& id) {
  for (const auto& f : list)
    if (f.id == id) return f;
  throw std::runtime_error("no feature " + id);
}

// A program that succeeds whatever it is asked, enough for the checks that look for a working
// tool.
constexpr const char* kAnswers = "#!/bin/sh\nexit 0\n";

}  // namespace

TEST(FeatureInstallThroughPackageKit, TextInImagesAndVideoBecomeReady) {
  testsupport::FakePackageKit fake;  // before the machine narrows PATH
  ASSERT_TRUE(fake.running());
  testsupport::MediaMachine m;
  // Installing a package puts its "tools" into tool_dir, here the machine's own PATH folder, which
  // is how a feature turns from missing to ready. The English language package has a version but
  // no program.
  fake.configure({{"tool_dir", m.path_dir.path().string()},
                  {"percentages", {5, 40, 100}},
                  {"packages",
                   {{"tesseract-ocr", {{"version", "5.3.0-2"}, {"tools", {{"tesseract", kAnswers}}}}},
                    {"tesseract-ocr-eng", {{"version", "1:4.1.0-2"}}},
                    {"ffmpeg", {{"version", "7:5.1.6-0"}, {"tools", {{"ffmpeg", kAnswers}}}}},
                    {"yt-dlp", {{"version", "2023.03.04-1"}, {"tools", {{"yt-dlp", kAnswers}}}}}}}});
  platform::linux_packagekit::PackageKitInstaller installer(fake.address());
  Events events;
  auto progress = [&](const features::ProgressEvent& e) { events.emplace_back(e.id, e.message, e.percent); };

  // Guards the test: were the feature ready from the start, the install would prove nothing.
  ASSERT_FALSE(entry(features::list_features(m.tools), "ocr").ready);
  auto ocr = features::install_feature(m.tools, "ocr", progress, &installer);
  ASSERT_TRUE(ocr) << ocr.error();
  EXPECT_TRUE(entry(*ocr, "ocr").ready);
  std::vector<int> ocr_percents;
  for (const auto& e : events) ocr_percents.push_back(std::get<2>(e));
  // The package manager reports 5, 40 and 100 while the first event is already at 20. Passing its
  // 5 on unchanged would make the progress jump back and fail this check.
  EXPECT_TRUE(std::is_sorted(ocr_percents.begin(), ocr_percents.end()));
  EXPECT_EQ(events.front(), (std::tuple<std::string, std::string, int>{"ocr", "Installing", 20}));
  EXPECT_EQ(events.back(), (std::tuple<std::string, std::string, int>{"ocr", "Installing", 100}));

  // whisper-cli is the user's own build; the speech model comes from the (fake) hub.
  testsupport::make_program(m.bin() / "whisper-cli", kAnswers);
  testsupport::FakeServer hub;
  const std::string model(1'000'001, 'g');
  hub.server().Get("/ggml-base.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  tools::DownloadSource& source = m.tools.downloads[tools::Source::whisper_model];
  // Keeps the label and swaps the address and the checksum. The checksum is computed from the very
  // bytes the hub serves, so the download passes its verification.
  source = {source.label, hub.base() + "/ggml-base.en.bin", sha256_hex(model)};
  // Drops the events of the first install; its final 100 would break the order check for the
  // second.
  events.clear();
  auto video = features::install_feature(m.tools, "video", progress, &installer);
  ASSERT_TRUE(video) << video.error();
  EXPECT_TRUE(entry(*video, "video").ready);
  // Installing "video" also brings yt-dlp, so the separate "youtube" entry changes along with it.
  EXPECT_EQ(entry(*video, "youtube").detail,
            "Ready. Links can use captions or a full local video download when possible.");
  std::vector<int> percents;
  for (const auto& e : events) percents.push_back(std::get<2>(e));
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.front(), 5);  // the speech model, before the system's packages
  EXPECT_EQ(percents.back(), 100);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);  // Resolve + install for each feature
  // Calls 0 and 1 belong to "ocr", 2 and 3 to "video". Both packages go into one install call,
  // under full PackageKit ids (name;version;architecture;origin) and not bare names.
  EXPECT_EQ(calls[3]["ids"], util::Json({"ffmpeg;7:5.1.6-0;amd64;debian-main", "yt-dlp;2023.03.04-1;amd64;debian-main"}));
}

// The speech model is fetched before any package is touched, so a failed download must leave the
// system as it was.
TEST(FeatureInstallThroughPackageKit, AnUnreachableSpeechModelInstallsNothing) {
  testsupport::FakePackageKit fake;
  ASSERT_TRUE(fake.running());
  testsupport::MediaMachine m;
  fake.configure({{"tool_dir", m.path_dir.path().string()},
                  {"packages",
                   {{"ffmpeg", {{"version", "7:5.1.6-0"}, {"tools", {{"ffmpeg", kAnswers}}}}},
                    {"yt-dlp", {{"version", "2023.03.04-1"}, {"tools", {{"yt-dlp", kAnswers}}}}}}}});
  platform::linux_packagekit::PackageKitInstaller installer(fake.address());
  testsupport::make_program(m.bin() / "whisper-cli", kAnswers);
  std::string closed;
  {
    testsupport::FakeServer gone;
    // The server is gone at the end of this block, but its address is kept: a local port where
    // nothing answers any more, which fails without leaving the computer.
    closed = gone.base();
  }
  tools::DownloadSource& source = m.tools.downloads[tools::Source::whisper_model];
  // The checksum has the right length but is never compared, since no bytes arrive.
  source = {source.label, closed + "/ggml-base.en.bin", std::string(64, 'a')};
  // Progress is optional: a null callback is accepted.
  auto video = features::install_feature(m.tools, "video", nullptr, &installer);
  ASSERT_FALSE(video);
  // The failure is reported as a network problem, not as one of the package manager.
  EXPECT_EQ(video.error_kind(), util::ErrorKind::network);
  EXPECT_TRUE(fake.calls().empty());  // not even resolved
  // ffmpeg was on offer and would have installed, so its absence shows that the order was kept.
  EXPECT_FALSE(tools::ready_ffmpeg(m.tools));
}
