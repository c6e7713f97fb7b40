// indexer::media::speech: English speech to timed text with a Whisper-family model run by the ONNX Runtime the
// application already carries for its sentence model, for computers where whisper-cli cannot be had (it is not
// in Debian's packages). The result is the same SRT text whisper-cli writes, so the transcript note is made the
// same way on both roads.
#pragma once

#include "indexer/media/speech_features.h"
#include "indexer/media/speech_model_files.h"
#include "indexer/media/speech_vocabulary.h"
#include "indexer/media/srt.h"
#include "indexer/media/wav_reader.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace indexer::media::speech {

inline constexpr double kTimestampStep = 0.02;  // seconds per timestamp token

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
