// indexer::media::speech: English speech to timed text with a Whisper-family model run by the ONNX Runtime the
// application already carries for its sentence model, for computers where whisper-cli cannot be had (it is not
// in Debian's packages). The result is the same SRT text whisper-cli writes, so the transcript note is made the
// same way on both roads.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace indexer::media::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr int kMelBins = 80;
inline constexpr int kHop = 160;             // samples per feature frame (10 ms)
inline constexpr int kWindowFrames = 3000;   // frames per 30-second window
inline constexpr double kTimestampStep = 0.02;  // seconds per timestamp token

// The model's files on its hub, each with the digest its publisher lists; a source without files is no road.
struct ModelFile {
  std::string remote;  // path inside the repository
  std::string local;   // name in the model folder: encoder_model.onnx, decoder_model_merged.onnx, tokenizer.json
  std::string sha256;
};
struct ModelSource {
  std::string repo;
  std::string revision;
  std::vector<ModelFile> files;
  std::string size_label;  // what the download weighs, in the row's words
  bool pinned() const;     // files to fetch, every one with a digest
};

// ~/.lirvex/models/speech/<repo>/<revision>.
std::filesystem::path model_folder(const ModelSource& source);
// Every file fetched and checked (the folder's completion marker).
bool model_present(const ModelSource& source);
// Fetches what is missing from the hub (LIRVEX_MODEL_HUB_URL, else the public hub); a file that differs from
// its digest is deleted and fails the call.
util::Status ensure_model(const ModelSource& source);

// Log-mel features of one 30-second window ([bin][frame], 80 x 3000): samples past 30 s are ignored, a shorter
// window is padded with silence. Hann window of 400 samples every 160, Slaney mel scale, log10, clipped to
// 8 below the window's maximum and scaled as the model was trained.
std::vector<float> log_mel(const float* samples, size_t count);
// Weight of FFT bin `bin` (0..200) in mel band `band`.
float mel_filter(int band, int bin);

// A 16 kHz mono 16-bit PCM WAV file (what the audio extraction writes) as samples in [-1, 1).
util::Result<std::vector<float>> read_wav(const std::filesystem::path& path);

struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
};

// Token ids the decoding needs, read from the tokenizer's special tokens.
struct SpecialTokens {
  int64_t end_of_text = -1;
  int64_t start_of_transcript = -1;
  int64_t no_timestamps = -1;
  int64_t timestamp_begin = -1;  // <|0.00|>; later timestamps follow one id per 0.02 s
  std::optional<int64_t> blank;  // the lone space, never the first word
};

// One window's tokens (without the end of text) cut into timed segments as its timestamp tokens mark them, and
// how far the next window starts: after the last closed segment, or after this whole window when the model
// closed everything (or gave no timestamps).
struct WindowSegments {
  std::vector<Segment> segments;
  int advance_frames = 0;
};
using TextOf = std::function<std::string(const std::vector<int64_t>& tokens)>;
WindowSegments split_window(const std::vector<int64_t>& tokens, const SpecialTokens& special, double offset_seconds,
                            int window_frames, const TextOf& text_of);

// Segments as SRT cues ("1\n00:00:00,000 --> 00:00:01,500\n Hello.\n\n"), empty texts left out.
std::string to_srt(const std::vector<Segment>& segments);

// Greedy choice of the next token under the timestamp rules: a window opens with a timestamp of at most 1 s,
// timestamps come in pairs and never go back, and a timestamp wins when all of them together are more likely
// than the best word. `sampled` are the tokens chosen so far in this window.
int64_t next_token(std::vector<float>& logits, const std::vector<int64_t>& sampled, const SpecialTokens& special);

class Recognizer {
 public:
  // The model folder's encoder_model.onnx, decoder_model_merged.onnx (or decoder_model.onnx) and tokenizer.json.
  static util::Result<std::unique_ptr<Recognizer>> load(const std::filesystem::path& folder);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  util::Result<std::vector<Segment>> transcribe(const std::vector<float>& samples);
  const SpecialTokens& special() const;
  std::string text(const std::vector<int64_t>& tokens) const;

 private:
  struct Impl;
  explicit Recognizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The WAV file's speech as SRT text, with the model in `folder`.
util::Result<std::string> transcribe_wav(const std::filesystem::path& folder, const std::filesystem::path& wav);

}  // namespace indexer::media::speech
