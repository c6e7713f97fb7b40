// Media probing, stills and transcript documents with the real ffmpeg and tesseract and a fake whisper-cli.
#include "indexer/media/ffmpeg.h"
#include "indexer/media/whisper.h"
#include "indexer/notes/processed.h"
#include "media/media_fixtures.h"
#include "support/media_machine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
namespace ff = indexer::media::ffmpeg;
namespace whisper = indexer::media::whisper;
namespace tools = indexer::media::tools;
using testsupport::make_program;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// A machine with ffmpeg, a speech model and a fake whisper-cli that writes "$HOME/transcript" as its
// text output (and "$HOME/transcript.srt" as SRT when present).
struct TranscriptMachine : testsupport::MediaMachine {
  // Declared before tmp_env, because members are initialised in this order and the variable needs
  // the path. Both are ready before the constructor's body runs.
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmp_env{"TMPDIR", tmp.path().c_str()};
  TranscriptMachine(bool with_whisper = true) {
    link_system("ffmpeg");
    link_system("ffprobe");
    link_system("tesseract");
    // Filler of one byte more than a million; the fake whisper-cli does not open it.
    write_file(model(), std::string(1'000'001, 'm'));
    // The script walks its arguments to find the output prefix after "-of" and leaves at once when
    // there is none. It reads the transcript anew on each run, so one machine can say different
    // things in turn.
    if (with_whisper)
      make_program(bin() / "whisper-cli",
                   "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n[ -n \"$out\" ] || exit 0  # a readiness question\n"
                   "[ -f \"$HOME/transcript\" ] && cat \"$HOME/transcript\" > \"$out.txt\"\n"
                   "[ -f \"$HOME/transcript.srt\" ] && cat \"$HOME/transcript.srt\" > \"$out.srt\"\nexit 0\n");
  }
  // Sets what the fake whisper-cli hears from its next run on, whatever sound it is given.
  void say(const std::string& text) { write_file(home / "transcript", text); }
  // True when a call has left nothing in TMPDIR. The tests ask this after failures as well as
  // successes.
  bool work_folders_gone() const { return fs::is_empty(tmp.path()); }
};

// Numbered words joined by single spaces: words(3) is "word0 word1 word2". The second argument
// keeps captions apart from speech.
std::string words(int n, const char* w = "word") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(w) + std::to_string(i);
  return out;
}

// Cuts from the heading to the next second-level heading, so "###" parts stay inside. The newline
// before that next heading is included, which is why the expected sections end in "\n\n". A
// missing heading gives a marker text, so the comparison fails readably.
std::string section(const std::string& doc, const std::string& heading) {
  size_t b = doc.find(heading);
  if (b == std::string::npos) return "<missing " + heading + ">";
  size_t e = doc.find("\n## ", b + heading.size());
  return doc.substr(b, e == std::string::npos ? std::string::npos : e + 1 - b);
}

}  // namespace

TEST(MediaProbe, ReadsFactsFromFfprobeJson) {
  auto full = ff::parse_probe(R"({"programs":[],"streams":[
      {"codec_name":"h264","codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"30000/1001"},
      {"codec_name":"aac","codec_type":"audio"},{"codec_name":"mov_text","codec_type":"subtitle"}],
      "format":{"duration":"3723.500000","bit_rate":"1411200"}})");
  // Numbers arrive as JSON strings: 1411200 bits a second become 1411 kb/s, and the rate
  // 30000/1001 becomes 29.97. The subtitle stream adds nothing.
  EXPECT_EQ(full.duration_secs, 3723.5f);
  EXPECT_EQ(full.bitrate_kbps, 1411u);
  EXPECT_EQ(full.video_codec, "h264");
  EXPECT_EQ(full.width, 1920u);
  EXPECT_EQ(full.height, 1080u);
  ASSERT_TRUE(full.fps);
  EXPECT_NEAR(*full.fps, 29.97f, 0.01f);
  EXPECT_EQ(full.audio_codec, "aac");

  auto cover = ff::parse_probe(R"({"streams":[{"codec_name":"mjpeg","codec_type":"video","width":600,"height":600,
      "avg_frame_rate":"0/0"}],"format":{"duration":"N/A"}})");
  // "N/A" and "0/0" mean unknown, so the duration and the frame rate stay empty, while the codec
  // and the size beside them are kept.
  EXPECT_FALSE(cover.duration_secs);
  EXPECT_EQ(cover.video_codec, "mjpeg");
  EXPECT_EQ(cover.width, 600u);
  EXPECT_FALSE(cover.fps);
  EXPECT_FALSE(cover.audio_codec);

  auto odd = ff::parse_probe(R"({"streams":[{"codec_name":"a b","codec_type":"audio"}],
      "format":{"bit_rate":"99999999999999"}})");
  // A bit rate too large for the field is left out, not cut down to a wrong number. A codec name
  // with a space in it is left out as well.
  EXPECT_FALSE(odd.bitrate_kbps);
  EXPECT_FALSE(odd.audio_codec);
  EXPECT_FALSE(ff::parse_probe("Duration: 01:02:03.50").duration_secs);  // not JSON: nothing
}

// A file's name and tags are the user's text: written into the note as one line, never read as facts.
TEST(MediaProbe, NamesAndTagsAreNeverFacts) {
  TranscriptMachine m;
  m.say(words(3));
  // As ffmpeg's own diagnostic lines would read (a name cannot hold the "/" of "kb/s"; a tag can).
  const std::string injected = "\n  Duration: 9:09:09.00, start: 0.000000, bitrate: 7\n"
                               "    Stream #0:0: Video: evil, yuv420p, 99x99, 99 fps\n    Stream #0:1: Audio: evil";
  const fs::path video = m.home / ("clip" + injected + ".mp4");
  // The clip is made under a plain name and then copied without re-encoding, so the new file
  // differs in its name and tags while the streams stay the same.
  ASSERT_TRUE(mediafix::clip(m.home / "plain.mp4", 2, "X"));
  ASSERT_TRUE(mediafix::ffmpeg({"-i", (m.home / "plain.mp4").string(), "-c", "copy", "-metadata",
                                "title=" + injected + " kb/s", "-metadata", "comment=" + injected, video.string()}));
  auto probe = ff::probe_media(m.tools, video);
  ASSERT_TRUE(probe.duration_secs);
  // The true values, 2 seconds and 640 pixels wide, are far from the injected 9:09:09 and 99x99,
  // so a mix-up cannot pass.
  EXPECT_NEAR(*probe.duration_secs, 2.0f, 0.3f);
  EXPECT_EQ(probe.video_codec, "h264");
  EXPECT_EQ(probe.audio_codec, "aac");
  EXPECT_EQ(probe.width, 640u);

  auto doc = whisper::transcribe_media(m.tools, video);
  ASSERT_TRUE(doc) << doc.error();
  // The search includes the newline and the dash, because the same words do appear, harmlessly,
  // inside the name line checked below.
  EXPECT_EQ(doc->find("\n- Duration: 9:09:09"), std::string::npos) << *doc;
  EXPECT_EQ(doc->find("codec: evil"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("- Video codec: h264\n- Audio codec: aac\n"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("- Name: `clip\\x0A  Duration: 9:09:09.00,"), std::string::npos) << *doc;  // one line
  EXPECT_NE(doc->find("- Duration: 0:02\n"), std::string::npos) << *doc;
}

TEST(MediaProbe, RealFilesAndStills) {
  TranscriptMachine m;
  ASSERT_TRUE(mediafix::tone(m.home / "tone.mp3", 3));
  auto audio = ff::probe_media(m.tools, m.home / "tone.mp3");
  EXPECT_EQ(audio.audio_codec, "mp3");
  EXPECT_FALSE(audio.video_codec);
  ASSERT_TRUE(audio.duration_secs);
  // The tolerance allows for the padding that MP3 encoding adds.
  EXPECT_NEAR(*audio.duration_secs, 3.0f, 0.2f);

  ASSERT_TRUE(mediafix::clip(m.home / "mute.mp4", 26, "STILL", true));
  auto video = ff::probe_media(m.tools, m.home / "mute.mp4");
  EXPECT_EQ(video.video_codec, "h264");
  EXPECT_EQ(video.width, 640u);
  EXPECT_EQ(video.height, 360u);
  EXPECT_FALSE(video.audio_codec);

  const fs::path frames = m.home / "frames";
  // Planted before the stills are made. It shows that the folder is listed afterwards and that the
  // extension matches in upper case too.
  write_file(frames / "FRAME_013.JPG", "listed too");
  auto stills = ff::extract_keyframes(m.tools, m.home / "mute.mp4", frames, 12);
  ASSERT_TRUE(stills) << stills.error();
  // The 12 stills asked for plus the planted file.
  ASSERT_EQ(stills->size(), 13u);
  EXPECT_EQ((*stills)[0], frames / "FRAME_013.JPG");  // upper case sorts first
  EXPECT_EQ((*stills)[1], frames / "frame_001.jpg");
  EXPECT_EQ((*stills)[12], frames / "frame_012.jpg");

  // The folder "out" does not exist yet, so the extraction has to create it.
  ASSERT_TRUE(ff::extract_wav_16k_mono(m.tools, m.home / "tone.mp3", m.home / "out" / "a.wav"));
  EXPECT_EQ(ff::probe_media(m.tools, m.home / "out" / "a.wav").audio_codec, "pcm_s16le");
  // The clip was made silent, so there is no track to extract.
  auto bad = ff::extract_wav_16k_mono(m.tools, m.home / "mute.mp4", m.home / "b.wav");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "ffmpeg could not extract audio from this media file");
}

TEST(MediaProbe, WithoutFfmpeg) {
  testsupport::MediaMachine m;
  const std::string missing = "ffmpeg is required for video transcription. Open Features and install Video & audio.";
  // Probing without ffmpeg gives empty facts, not an error; the two extractions below do fail,
  // with a message that tells the user what to install.
  EXPECT_FALSE(ff::probe_media(m.tools, m.home / "x.mp4").duration_secs);
  EXPECT_EQ(ff::extract_wav_16k_mono(m.tools, m.home / "x.mp4", m.home / "a.wav").error(), missing);
  EXPECT_EQ(ff::extract_keyframes(m.tools, m.home / "x.mp4", m.home / "f", 12).error(), missing);
}

TEST(Transcript, ClockAndTimedLines) {
  // Seconds are rounded before they are split: 59.5 becomes 60 and reads "1:00", where splitting
  // first could give "0:60". Negative, NaN and infinite values fall back to "0:00".
  const std::pair<float, const char*> clocks[] = {{0, "0:00"},          {59.5f, "1:00"},     {3599.4f, "59:59"},
                                                  {3600, "1:00:00"},    {3661, "1:01:01"},   {-3, "0:00"},
                                                  {NAN, "0:00"},        {INFINITY, "0:00"},  {545, "9:05"}};
  for (const auto& [s, text] : clocks) EXPECT_EQ(whisper::format_clock(s), text) << s;
  // A time is used for the first text line after it, so "second line" has none. Lines of digits
  // alone, such as "2024", are taken for cue numbers and dropped. The time 00:00:04 has no text
  // before the next one and disappears; milliseconds are cut off, so 00:01:02,500 shows as
  // 00:01:02.
  EXPECT_EQ(whisper::timed_lines("1\r\n00:00:01,000 --> 00:00:03,000\r\nHello there\nsecond line\n\n2024\n"
                                 "00:00:04,000 --> x\n00:01:02,500 --> 00:01:03,000\nlast\n"),
            "- **00:00:01**: Hello there\n- second line\n- **00:01:02**: last\n");
}

TEST(Transcript, WhatWasSaidFollowsTheWordCounts) {
  struct Case {
    const char* name;
    std::string speech;
    std::string captions;  // empty: no side file
    std::string expected;  // the "## What was said" section
  };
  // Nine spoken words put the limit for captions at 18, which the cases below test from both
  // sides.
  const std::string nine = words(9);
  // From eight words on, the section has a count and subheadings; seven are written as they are,
  // trimmed and without the line of digits. Captions join the speech only when they have more than
  // twice its words: against nine, 20 are shown and 18 are not. Without speech, eight captions
  // take its place.
  const Case cases[] = {
      {"eight words", words(8), "", "## What was said\n\n- Spoken words: 8\n\n### Plain transcript\n\n" + words(8) + "\n\n"},
      {"seven words", "  " + words(7) + "\n2024\n", "", "## What was said\n\n" + words(7) + "\n\n"},
      {"captions more than twice", nine, words(20, "cap"),
       "## What was said\n\n- Spoken words: 9\n\n### Plain transcript\n\n" + nine + "\n\n### YouTube captions\n\n" +
           words(20, "cap") + "\n\n"},
      {"captions exactly twice", nine, words(18, "cap"),
       "## What was said\n\n- Spoken words: 9\n\n### Plain transcript\n\n" + nine + "\n\n"},
      {"captions instead of silence", "", words(8, "cap"),
       "## What was said\n\n- Caption words: 8\n\n" + words(8, "cap") + "\n\n"},
      {"few captions and no speech", "", words(5, "cap"), "## What was said\n\n"},
      {"nothing at all", "", "", "## What was said\n\nNo speech or captions found for this video.\n\n"},
  };
  TranscriptMachine m;
  const fs::path audio = m.home / "talk.wav";
  // One second of tone is enough, since the words come from the fake.
  ASSERT_TRUE(mediafix::tone(audio, 1));
  for (const auto& c : cases) {
    m.say(c.speech);
    const fs::path side = indexer::processed::captions_sidecar_path(audio);
    // The newlines around the captions must not reach the note; the expected sections have none of
    // them.
    if (!c.captions.empty()) write_file(side, "\n" + c.captions + "\n");
    auto doc = whisper::transcribe_media(m.tools, audio);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    EXPECT_EQ(section(*doc, "## What was said"), c.expected) << c.name;
    EXPECT_EQ(doc->find("## Visual journal"), std::string::npos);
    // A sound file has no stills: nothing is said about words on them.
    EXPECT_EQ(section(*doc, "## On-screen text"), "## On-screen text\n\nNone: this file has sound only.\n\n") << c.name;
    EXPECT_EQ(doc->find("Scene captions"), std::string::npos) << c.name;
    EXPECT_NE(doc->find("- Audio codec: pcm_s16le\n- Bitrate: "), std::string::npos) << *doc;
    // Audio goes from the facts straight to the notes; the side file stays for the archive.
    EXPECT_NE(doc->find(" kb/s\n\n## Extract notes\n\n- Engine: local ffmpeg + Whisper.cpp (offline)."),
              std::string::npos);
    // The call neither removes the captions file nor creates one.
    EXPECT_EQ(fs::exists(side), !c.captions.empty()) << c.name;
    // Removed by the test, or the next case would inherit these captions.
    fs::remove(side);
    EXPECT_TRUE(m.work_folders_gone()) << c.name;
  }
}

TEST(Transcript, TimedTranscriptFromSrt) {
  TranscriptMachine m;
  // Only the SRT exists here, as say() is not called, so the plain transcript has to be built from
  // the cues: 7 + 5 = 12 words, joined by a space.
  write_file(m.home / "transcript.srt",
             "1\n00:00:01,000 --> 00:00:03,000\nHello there, this is the harbour master\n\n2\n"
             "00:00:04,000 --> 00:00:05,000\nspeaking about the tides today\n");
  ASSERT_TRUE(mediafix::tone(m.home / "call.mp3", 1));
  auto doc = whisper::transcribe_media(m.tools, m.home / "call.mp3");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(section(*doc, "## What was said"),
            "## What was said\n\n- Spoken words: 12\n\n### Timed transcript\n\n"
            "- **00:00:01**: Hello there, this is the harbour master\n- **00:00:04**: speaking about the tides today\n"
            "\n### Plain transcript\n\nHello there, this is the harbour master speaking about the tides today\n\n");
}

TEST(Transcript, AudioFailuresEndTheCall) {
  {
    // The inner block ends this machine before the next one is built, because each of them sets
    // TMPDIR.
    TranscriptMachine m(false);
    ASSERT_TRUE(mediafix::tone(m.home / "memo.wav", 1));
    const fs::path side = indexer::processed::captions_sidecar_path(m.home / "memo.wav");
    // Captions do not rescue a recording that cannot be transcribed: the call still fails, and it
    // leaves the file in place.
    write_file(side, "captions");
    auto r = whisper::transcribe_media(m.tools, m.home / "memo.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "whisper-cli not found. Open Features and install Video & audio transcription.");
    EXPECT_TRUE(m.work_folders_gone());
    EXPECT_TRUE(fs::exists(side));
  }
  TranscriptMachine m;
  ASSERT_TRUE(mediafix::tone(m.home / "memo.m4a", 1));
  struct Case {
    const char* name;
    std::string program;
    std::string error;
  };
  // The helper's error output is trimmed and follows "Whisper failed:". The time-out message names
  // the limit set below, which is far shorter than the script's sleep.
  const Case cases[] = {
      {"exit status", "#!/bin/sh\necho '  model failed to load  ' >&2\nexit 3\n", "Whisper failed: model failed to load"},
      {"hung", "#!/bin/sh\nsleep 30\n", "whisper-cli timed out after 2 seconds"},
  };
  // Only the helper made to hang gets a short limit: the real ffmpeg before it keeps its own.
  m.tools.time_limits[tools::Helper::whisper] = std::chrono::seconds(2);
  for (const auto& c : cases) {
    make_program(m.bin() / "whisper-cli", c.program);
    auto r = whisper::transcribe_media(m.tools, m.home / "memo.m4a");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
    // The sound was already extracted when whisper-cli failed, so this covers the clean-up on the
    // error path.
    EXPECT_TRUE(m.work_folders_gone());
  }
  // Lifts the limit on whisper-cli, so the next time-out can come only from ffmpeg.
  m.tools.time_limits.erase(tools::Helper::whisper);
  // A hung ffmpeg (in "bin", before the real one) ends the call with its own time-out.
  make_program(m.bin() / "ffmpeg", "#!/bin/sh\nsleep 30\n");
  m.tools.time_limits[tools::Helper::ffmpeg] = std::chrono::seconds(2);
  auto hung = whisper::transcribe_media(m.tools, m.home / "memo.m4a");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "ffmpeg timed out after 2 seconds");
  EXPECT_TRUE(m.work_folders_gone());
}

TEST(Transcript, VideoGetsAJournalWithOnScreenWords) {
  TranscriptMachine m;
  // Three words are under the limit of eight, so the section below holds them without a count.
  m.say(words(3));
  const fs::path video = m.home / "demo.mp4";
  // Stills come every 2 seconds, so 7 seconds give four, at 0, 2, 4 and 6. The last is "Scene 4
  // (~0:06)".
  ASSERT_TRUE(mediafix::clip(video, 7, "HARBOUR TIDES"));
  auto doc = whisper::transcribe_media(m.tools, video);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(section(*doc, "## What was said"), "## What was said\n\n" + words(3) + "\n\n");
  EXPECT_EQ(section(*doc, "## What's going on"),
            "## What's going on\n\nSee What was said above for the spoken content. Scene captions need What's in a "
            "photo in Features.\n\n");
  // Words that stay on the screen are listed again for each still, not merged into one line.
  EXPECT_NE(doc->find("## On-screen text\n\nWords visible in sampled scenes:\n\n- ~0:00: HARBOUR TIDES\n- ~0:02: "
                      "HARBOUR TIDES\n"),
            std::string::npos)
      << *doc;
  EXPECT_NE(doc->find("- Video: 640\u00d7360 @ 10.00 fps\n- Video codec: h264\n- Audio codec: aac\n"), std::string::npos);
  EXPECT_NE(doc->find("## Visual journal\n\nSampled 4 keyframes (about one still every 2 seconds).\n\n\n### Scene 1 "
                      "(~0:00)\n\n## Visual appearance\n\n"),
            std::string::npos);
  EXPECT_NE(doc->find("\n### Scene 4 (~0:06)\n\n## Visual appearance"), std::string::npos);
  // The closing sentence has to be the very end of the document, which a plain search would not
  // show.
  EXPECT_TRUE(doc->ends_with("- This is not cloud Gemini visual understanding; it is a structured local journal of "
                             "speech + sampled stills.\n"));
  EXPECT_TRUE(m.work_folders_gone());
}

TEST(Transcript, VideoWithoutSoundOrUsableAudio) {
  TranscriptMachine m;
  ASSERT_TRUE(mediafix::clip(m.home / "mute.mp4", 2, "X", true));
  auto mute = whisper::transcribe_media(m.tools, m.home / "mute.mp4");
  // A video without sound is still a note, because its pictures can be described.
  ASSERT_TRUE(mute) << mute.error();
  // A missing track has a sentence of its own, different from the one for sound in which nothing
  // was said.
  EXPECT_EQ(section(*mute, "## What was said"), "## What was said\n\nNo audio track in this file.\n\n");
  // One still gives the singular "keyframe".
  EXPECT_NE(mute->find("Sampled 1 keyframe (about one still every 2 seconds).\n\n"), std::string::npos);

  // Neither sound nor pictures: an error with both reasons, not a note that only looks indexed.
  write_file(m.home / "broken.mkv", "not a video at all");
  write_file(m.home / "empty.mp4", "");
  struct Case {
    const char* name;
    std::string error;
  };
  // The unreadable file fails at both extractions, and both reasons stand in one message. The
  // empty file has its own message about its size, with no mention of ffmpeg.
  const Case cases[] = {
      {"broken.mkv", "Could not read this video: neither sound nor pictures could be extracted (ffmpeg could not "
                     "extract audio from this media file; ffmpeg could not extract video frames)."},
      {"empty.mp4", "This file is empty (0 bytes), so there is nothing to transcribe."},
  };
  for (const auto& c : cases) {
    auto broken = whisper::transcribe_media(m.tools, m.home / c.name);
    ASSERT_FALSE(broken) << c.name;
    EXPECT_EQ(broken.error(), c.error);
  }
  // Checked once at the end, for the silent video and both failures together.
  EXPECT_TRUE(m.work_folders_gone());
}
