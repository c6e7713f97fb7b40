// Tool lookup and the audio/video readiness test, against a home folder and search path of the test's own.
#include "features/features.h"
#include "indexer/media/tools.h"
#include "support/media_machine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace tools = indexer::media::tools;

namespace {

using testsupport::make_program;
using Machine = testsupport::MediaMachine;

}  // namespace

TEST(ToolLookup, BinFolderFirstThenSearchPath) {
  Machine m;
  make_program(m.path_dir / "ffmpeg");
  EXPECT_EQ(tools::lookup_tool("ffmpeg", {}), m.path_dir / "ffmpeg");  // first line of `which` only
  make_program(m.bin() / "ffmpeg");
  EXPECT_EQ(tools::lookup_tool("ffmpeg", {}), m.bin() / "ffmpeg");
}

TEST(ToolLookup, BinMatchesOtherLetterCaseButNotOtherNames) {
  Machine m;
  make_program(m.bin() / "YT-DLP");
  make_program(m.bin() / "tesseract.exe");
  EXPECT_EQ(tools::lookup_tool("yt-dlp", {}), m.bin() / "YT-DLP");
  EXPECT_EQ(tools::lookup_tool("tesseract", {}), std::nullopt);
}

TEST(ToolLookup, FixedCandidatesLast) {
  Machine m;
  make_program(m.fixed_root / "usr/bin/whisper");
  EXPECT_EQ(tools::lookup_tool("whisper", {"/usr/local/bin/whisper", "/usr/bin/whisper"}),
            m.fixed_root / "usr/bin/whisper");
  EXPECT_EQ(tools::lookup_tool("whisper", {"/usr/local/bin/whisper"}), std::nullopt);
  // With "whisper-cli" nowhere, the plain "whisper" program is the one found.
  EXPECT_EQ(tools::find_whisper_cli().value_or(""), m.fixed_root / "usr/bin/whisper");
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
    EXPECT_EQ(features::video_ready(), c.ready) << c.name;
  }
}

TEST(VideoReady, ModelFolderThatIsAFileMeansNotReady) {
  Machine m;
  make_program(m.bin() / "ffmpeg");
  make_program(m.bin() / "whisper-cli");
  testsupport::write_file(m.home / ".lirvex" / "models", "not a folder");
  EXPECT_FALSE(features::video_ready());
  EXPECT_FALSE(tools::lirvex_models_dir());
}
