// The log-mel features against a numpy reference.
#include "indexer/media/speech_features.h"
#include "indexer/media/wav_reader.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "util/json.h"

#include <gtest/gtest.h>

namespace speech = indexer::media::speech;
using testsupport::read_file;

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value.
util::Json expected() {
  util::Json doc;
  EXPECT_TRUE(util::json_parse(read_file(testsupport::tiny_speech_model_dir() / "expected.json"), doc));
  return doc;
}

}  // namespace

TEST(SpeechFeatures, LogMelMatchesTheReference) {
  auto samples = speech::read_wav(testsupport::tiny_speech_model_dir() / "speech.wav");
  ASSERT_TRUE(samples) << samples.error();
  // 35 seconds at 16,000 samples a second, longer than the 30 seconds that the 3000 feature frames
  // cover.
  EXPECT_EQ(samples->size(), 35u * 16000u);
  const auto mel = speech::log_mel(samples->data(), samples->size());
  ASSERT_EQ(mel.size(), 80u * 3000u);
  const auto doc = expected();
  for (const auto& pick : doc["mel"]) {
    const int bin = pick[0].get<int>(), frame = pick[1].get<int>();
    // The values lie bin after bin with 3000 frames each, so bin 2, frame 5 is at index 6005.
    EXPECT_NEAR(mel[static_cast<size_t>(bin) * 3000 + frame], pick[2].get<double>(), 2e-4) << bin << "," << frame;
  }
  // The mean over all 240,000 values has a tighter tolerance than the picked ones, so a small
  // shift everywhere shows up.
  double sum = 0;
  for (float v : mel) sum += v;
  EXPECT_NEAR(sum / static_cast<double>(mel.size()), doc["mel_mean"].get<double>(), 1e-5);
  for (const auto& w : doc["mel_filters"])
    EXPECT_NEAR(speech::mel_filter(w[0].get<int>(), w[1].get<int>()), w[2].get<double>(), 1e-7);

  // Silence is the floor everywhere: 8 below a maximum of log10(1e-10), scaled.
  const std::vector<float> quiet(16000, 0.0f);
  // log10(1e-10) is -10, and Whisper's scaling (x + 4) / 4 makes it -1.5.
  for (float v : speech::log_mel(quiet.data(), quiet.size())) ASSERT_FLOAT_EQ(v, -1.5f);
}
