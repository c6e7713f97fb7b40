/*
 * Checks that the reader accepts one sound format and gives its samples as floats, and that a WAV
 * of another format and a file that is no WAV fail with different messages. The sound files are
 * generated by ffmpeg, which must be available.
 */
#include "indexer/media/wav_reader.h"
#include "media/media_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace speech = indexer::media::speech;
using testsupport::write_file;

TEST(WavReader, OnlySixteenKilohertzMonoPcmIsRead) {
  testsupport::TempDir dir;
  ASSERT_TRUE(mediafix::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2", "-ar", "44100",
                                (dir / "stereo.wav").string()}));
  ASSERT_TRUE(mediafix::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "1", "-ar", "16000",
                                "-f", "wav", (dir / "mono.wav").string()}));
  write_file(dir / "text.wav", "not a wav file at all");
  auto mono = speech::read_wav(dir / "mono.wav");
  ASSERT_TRUE(mono) << mono.error();
  // One second at 16000 samples per second, one value per sample.
  EXPECT_EQ(mono->size(), 16000u);
  float peak = 0;
  for (float v : *mono) peak = std::max(peak, std::fabs(v));
  // Silence would fail the lower bound, and raw 16-bit values, which reach 32767, the upper one.
  EXPECT_GT(peak, 0.05f);
  EXPECT_LT(peak, 1.0f);
  EXPECT_EQ(speech::read_wav(dir / "stereo.wav").error(), "the extracted audio is not 16 kHz mono 16-bit sound");
  EXPECT_EQ(speech::read_wav(dir / "text.wav").error(), "the extracted audio is not a WAV file");
}
