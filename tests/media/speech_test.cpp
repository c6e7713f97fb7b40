// Speech to timed text on the application's own ONNX Runtime: the timestamp rules and the tiny generated model
// end to end.
#include "indexer/media/speech.h"
#include "indexer/media/whisper.h"
#include "indexer/text_embedding/fake_hub.h"
#include "media/media_fixtures.h"
#include "support/media_machine.h"
#include "support/test_models.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
namespace speech = indexer::media::speech;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Timestamp tokens of the tiny model's vocabulary.
speech::SpecialTokens tiny_special() {
  auto r = speech::Recognizer::load(testsupport::tiny_speech_model_dir());
  EXPECT_TRUE(r) << r.error();
  // Returned by value, so the tokens outlive the recognizer loaded here.
  return (*r)->special();
}

}  // namespace

TEST(SpeechDecoding, WindowsAreCutWhereTheTimestampsSay) {
  speech::SpecialTokens sp;
  sp.end_of_text = 100;
  sp.timestamp_begin = 200;
  // One timestamp step is 0.02 s, so 1.5 s is token 200 + 75 = 275. Rounding guards against a
  // quotient that falls just under the whole number.
  auto ts = [](double s) { return int64_t{200} + std::llround(s / 0.02); };
  // Spells each token id as a word, so a segment's text shows exactly which tokens went into it.
  auto text = [](const std::vector<int64_t>& t) {
    std::string out;
    for (auto id : t) out += " w" + std::to_string(id);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> tokens;
    // Frames of 10 ms: a window of 2000 that starts at 10 s ends at 30 s.
    int window;
    std::vector<speech::Segment> segments;
    int advance;
  };
  // Two timestamps in a row close one segment and open the next. In the second case the tokens end
  // on the pair 5.5 and 6, so the segment opened at 6 is unfinished; the advance is 5.5 s × 100 =
  // 550 frames, and the next window hears that part again.
  const Case cases[] = {
      {"closed by a single timestamp: the whole window is done",
       {ts(0), 1, 2, ts(1.5), ts(2), 3, ts(4)}, 3000, {{10.0, 11.5, " w1 w2"}, {12.0, 14.0, " w3"}}, 3000},
      {"ends on a pair: the next window starts at the last closed segment's end",
       {ts(0), 1, ts(3), ts(3), 2, ts(5.5), ts(6)}, 3000, {{10.0, 13.0, " w1"}, {13.0, 15.5, " w2"}}, 550},
      {"no timestamps: one segment over the window", {1, 2}, 2000, {{10.0, 30.0, " w1 w2"}}, 2000},
      {"a lone timestamp after words gives the length", {ts(0), 1, ts(2.5)}, 2000, {{10.0, 12.5, " w1"}}, 2000},
      {"nothing said", {}, 2000, {{10.0, 30.0, ""}}, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = speech::split_window(c.tokens, sp, 10.0, c.window, text);
    // ASSERT, because the loop indexes both lists by this size.
    ASSERT_EQ(w.segments.size(), c.segments.size());
    for (size_t i = 0; i < w.segments.size(); ++i) {
      EXPECT_NEAR(w.segments[i].start, c.segments[i].start, 1e-9);
      EXPECT_NEAR(w.segments[i].end, c.segments[i].end, 1e-9);
      EXPECT_EQ(w.segments[i].text, c.segments[i].text);
    }
    EXPECT_EQ(w.advance_frames, c.advance);
  }
  // The blank segment is dropped before numbering, so the third one becomes number 2. 3725.25 s is
  // 1 h, 2 min, 5 s and 250 ms.
  EXPECT_EQ(speech::to_srt({{0, 1.5, " Hello."}, {2, 2.5, "  "}, {3725.25, 3726, " Later"}}),
            "1\n00:00:00,000 --> 00:00:01,500\n Hello.\n\n2\n01:02:05,250 --> 01:02:06,000\n Later\n\n");
}

TEST(SpeechDecoding, TimestampRulesChooseTheNextToken) {
  // A tiny vocabulary: words lie below 10, the special tokens are 10 to 12, and 13 + n stands for
  // n × 0.02 s.
  speech::SpecialTokens sp;
  sp.end_of_text = 10;
  sp.start_of_transcript = 11;
  sp.no_timestamps = 12;
  sp.timestamp_begin = 13;
  sp.blank = 3;
  // Leaves 100 timestamps, 0 to 1.98 s, enough to reach past the one-second limit at 13 + 50.
  const int64_t size = 13 + 100;
  struct Case {
    const char* name;
    std::vector<int64_t> sampled;
    std::vector<std::pair<int64_t, float>> logits;  // all others 0
    int64_t chosen;
  };
  // The two cases on likelihood differ in one number. After {13, 1} the timestamps 13 + 1 to 13 +
  // 99 are allowed, 99 tokens at e^0 = 1 each. A word at 4.0 weighs e^4 ≈ 55 and loses to their
  // sum; one at 8.0 weighs about 2981 and wins. Among equal timestamps the first is taken.
  const Case cases[] = {
      {"the first token is a timestamp even when a word is likelier", {}, {{5, 9.0f}, {13 + 7, 1.0f}}, 13 + 7},
      {"the first timestamp is at most one second", {}, {{13 + 51, 9.0f}, {13 + 50, 1.0f}}, 13 + 50},
      {"after a closed pair words come", {13, 1, 13 + 20, 13 + 20}, {{13 + 30, 9.0f}, {4, 1.0f}}, 4},
      {"an open segment closes or the text ends", {13, 1, 13 + 20}, {{4, 9.0f}, {10, 8.0f}}, 10},
      {"timestamps never go back", {13 + 5, 1}, {{13 + 2, 9.0f}, {13 + 9, 1.0f}}, 13 + 9},
      {"no zero-length segment", {13 + 5, 1}, {{13 + 5, 9.0f}, {13 + 6, 1.0f}}, 13 + 6},
      {"timestamps together outweigh the best word", {13, 1}, {{4, 4.0f}}, 13 + 1},
      {"a clear word stays a word", {13, 1}, {{4, 8.0f}}, 4},
      {"never the no-timestamps token", {13, 1}, {{12, 50.0f}, {4, 8.0f}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits(size, 0.0f);
    for (auto [id, v] : c.logits) logits[static_cast<size_t>(id)] = v;
    EXPECT_EQ(speech::next_token(logits, c.sampled, sp), c.chosen);
  }
}

TEST(SpeechModel, TinyModelSpeaksItsScriptInEveryWindowWithSound) {
  const fs::path dir = testsupport::tiny_speech_model_dir();
  const auto special = tiny_special();
  // The hand-made vocabulary above has the same layout, 12 and then 13.
  EXPECT_EQ(special.timestamp_begin, special.no_timestamps + 1);
  auto srt = speech::transcribe_wav(dir, dir / "speech.wav");
  ASSERT_TRUE(srt) << srt.error();
  // The script closes its last segment with one timestamp, so the second window starts at 30 s; "é" is two
  // byte tokens.
  EXPECT_EQ(*srt,
            "1\n00:00:00,000 --> 00:00:01,500\n Hello world.\n\n"
            "2\n00:00:02,000 --> 00:00:04,000\n caf\xC3\xA9 again\n\n"
            "3\n00:00:30,000 --> 00:00:31,500\n Hello world.\n\n"
            "4\n00:00:32,000 --> 00:00:34,000\n caf\xC3\xA9 again\n\n");
  // Silence is a success with an empty SRT, not an error.
  auto silent = speech::transcribe_wav(dir, dir / "silence.wav");
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ(*silent, "");

  testsupport::TempDir broken;
  fs::copy_file(dir / "encoder_model.onnx", broken / "encoder_model.onnx");
  fs::copy_file(dir / "decoder_model_merged.onnx", broken / "decoder_model_merged.onnx");
  // Valid JSON without a vocabulary. The networks and the sound are good, so the failure can come
  // only from the tokenizer.
  write_file(broken / "tokenizer.json", "{}");
  auto r = speech::transcribe_wav(broken.path(), dir / "speech.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_kind(), util::ErrorKind::damaged);
}

// Without whisper-cli, a recording becomes a transcript note through the model in place.
TEST(SpeechModel, TranscriptNoteWithoutWhisperCli) {
  testsupport::MediaMachine m;
  testsupport::TempDir tmp;
  // Temporary files go to a folder of the test's own, which lets the last check see whether they
  // were removed.
  testsupport::ScopedEnv tmp_env("TMPDIR", tmp.path().c_str());
  m.link_system("ffmpeg");
  m.tools.speech_model = testsupport::tiny_speech_source();
  // ffmpeg alone is not enough; the same question is answered with yes once the model's files are
  // in place.
  EXPECT_FALSE(indexer::media::tools::video_ready(m.tools));
  // The files are copied to where model_folder looks for them, so no hub is needed.
  const fs::path folder = speech::model_folder(m.tools.speech_model);
  fs::create_directories(folder);
  for (const auto& f : m.tools.speech_model.files)
    fs::copy_file(testsupport::tiny_speech_model_dir() / f.local, folder / f.local);
  EXPECT_TRUE(indexer::media::tools::video_ready(m.tools));

  // An MP3 makes the call go through ffmpeg to get its samples back, instead of reading the WAV
  // directly.
  ASSERT_TRUE(mediafix::ffmpeg({"-i", (testsupport::tiny_speech_model_dir() / "speech.wav").string(),
                                (m.home / "memo.mp3").string()}));
  auto doc = indexer::media::whisper::transcribe_media(m.tools, m.home / "memo.mp3");
  ASSERT_TRUE(doc) << doc.error();
  // Four words in each of the two windows make 8.
  EXPECT_NE(doc->find("## What was said\n\n- Spoken words: 8\n\n### Timed transcript\n\n"
                      "- **00:00:00**: Hello world.\n- **00:00:02**: caf\xC3\xA9 again\n"
                      "- **00:00:30**: Hello world.\n- **00:00:32**: caf\xC3\xA9 again\n"),
            std::string::npos)
      << *doc;
  EXPECT_NE(doc->find("- Engine: local ffmpeg + Whisper tiny.en on ONNX Runtime (offline)."), std::string::npos)
      << *doc;
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}
