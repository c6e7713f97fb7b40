// Tool lookup and the audio/video readiness test, against a home folder and search path of the test's own.
#include "features/features.h"
#include "indexer/media/tools.h"
#include "support/media_machine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
namespace tools = indexer::media::tools;

namespace {

using testsupport::make_program;
using Machine = testsupport::MediaMachine;

}  // namespace

TEST(ToolLookup, BinFolderFirstThenSearchPath) {
  Machine m;
  make_program(m.path_dir / "ffmpeg");
  EXPECT_EQ(tools::lookup_tool(m.tools, "ffmpeg", {}), m.path_dir / "ffmpeg");  // first line of `which` only
  make_program(m.bin() / "ffmpeg");
  EXPECT_EQ(tools::lookup_tool(m.tools, "ffmpeg", {}), m.bin() / "ffmpeg");
}

TEST(ToolLookup, BinMatchesOtherLetterCaseButNotOtherNames) {
  Machine m;
  make_program(m.bin() / "YT-DLP");
  make_program(m.bin() / "tesseract.exe");
  EXPECT_EQ(tools::lookup_tool(m.tools, "yt-dlp", {}), m.bin() / "YT-DLP");
  EXPECT_EQ(tools::lookup_tool(m.tools, "tesseract", {}), std::nullopt);
}

// `which` is asked once per name for one settings object (one start), not at every lookup; a copy (the next
// start) and a feature install ask again.
TEST(ToolLookup, SearchPathIsAskedOncePerStartAndAgainAfterAnInstall) {
  Machine m;
  const fs::path asked = m.home / "which.log";
  fs::rename(m.path_dir / "which", m.path_dir / "which-real");
  make_program(m.path_dir / "which", "#!/bin/sh\necho \"$1\" >> '" + asked.string() + "'\nexec '" +
                                         (m.path_dir / "which-real").string() + "' \"$@\"\n");
  auto runs = [&] {
    std::ifstream in(asked);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tools::find_tesseract(m.tools), std::nullopt);
  EXPECT_EQ(runs(), 1u);

  make_program(m.path_dir / "tesseract");
  const tools::Settings next_start = m.tools;
  EXPECT_EQ(tools::find_tesseract(next_start), m.path_dir / "tesseract");
  EXPECT_EQ(runs(), 2u);
  m.tools.forget_lookups();  // as a feature install does
  EXPECT_EQ(tools::find_tesseract(m.tools), m.path_dir / "tesseract");
  EXPECT_EQ(tools::find_tesseract(m.tools), m.path_dir / "tesseract");
  EXPECT_EQ(runs(), 3u);
}

TEST(ToolLookup, FixedCandidatesLast) {
  Machine m;
  make_program(m.fixed_root / "usr/bin/whisper");
  EXPECT_EQ(tools::lookup_tool(m.tools, "whisper", {"/usr/local/bin/whisper", "/usr/bin/whisper"}),
            m.fixed_root / "usr/bin/whisper");
  EXPECT_EQ(tools::lookup_tool(m.tools, "whisper", {"/usr/local/bin/whisper"}), std::nullopt);
  // With "whisper-cli" nowhere, the plain "whisper" program is the one found.
  EXPECT_EQ(tools::find_whisper_cli(m.tools).value_or(""), m.fixed_root / "usr/bin/whisper");
}

// Two settings in one process: each finds and limits helpers its own way, whatever the other says.
TEST(ToolLookup, EachSettingsKeepsItsOwnPlacesAndLimits) {
  Machine m;
  testsupport::TempDir other_root;
  make_program(other_root / "usr/bin/tesseract");
  tools::Settings other;
  other.candidate_root = other_root.path();
  other.time_limits[tools::Helper::tesseract] = std::chrono::milliseconds(1500);

  EXPECT_EQ(tools::find_tesseract(other), other_root / "usr/bin/tesseract");
  EXPECT_EQ(tools::find_tesseract(m.tools), std::nullopt);
  EXPECT_EQ(tools::timed_out_text(other, tools::Helper::tesseract), "tesseract timed out after 1500 milliseconds");
  EXPECT_EQ(tools::timed_out_text(m.tools, tools::Helper::tesseract), "tesseract timed out after 2 minutes");
  EXPECT_EQ(other.time_limit(tools::Helper::ffmpeg), tools::kFfmpegTimeLimit);  // the others keep their constants

  // The defaults are the application's own: real places, pinned sources.
  const tools::Settings shipped;
  EXPECT_EQ(shipped.fixed_place("/usr/bin/ffmpeg"), fs::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(shipped.download_source(tools::Source::whisper_model).sha256,
            "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002");
  EXPECT_TRUE(shipped.download_source(tools::Source::yt_dlp).sha256.empty());
}

TEST(VideoReady, NeedsBothToolsAndAModelAboveOneMegabyte) {
  struct Case {
    const char* name;
    bool ffmpeg;
    const char* whisper;  // program name in bin, or nullptr
    long model_bytes;     // -1: no model file
    bool ready;
  };
  const Case cases[] = {
      {"everything", true, "whisper-cli", 1'000'001, true},
      {"plain whisper is enough", true, "whisper", 1'000'001, true},
      {"model of exactly 1000000 bytes", true, "whisper-cli", 1'000'000, false},
      {"no model", true, "whisper-cli", -1, false},
      {"no ffmpeg", false, "whisper-cli", 1'000'001, false},
      {"no whisper", true, nullptr, 1'000'001, false},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.ffmpeg) make_program(m.bin() / "ffmpeg");
    if (c.whisper) make_program(m.bin() / c.whisper);
    if (c.model_bytes >= 0) testsupport::write_file(m.model(), std::string(static_cast<size_t>(c.model_bytes), 'm'));
    EXPECT_EQ(features::video_ready(m.tools), c.ready) << c.name;
  }
}

TEST(VideoReady, ModelFolderThatIsAFileMeansNotReady) {
  Machine m;
  make_program(m.bin() / "ffmpeg");
  make_program(m.bin() / "whisper-cli");
  testsupport::write_file(m.home / ".lirvex" / "models", "not a folder");
  EXPECT_FALSE(features::video_ready(m.tools));
  EXPECT_FALSE(tools::lirvex_models_dir());
}
