// indexer::media::speech: the log-mel features a Whisper-family model reads, from 16 kHz samples.
#pragma once

#include <cstddef>
#include <vector>

namespace indexer::media::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr int kMelBins = 80;
inline constexpr int kHop = 160;             // samples per feature frame (10 ms)
inline constexpr int kWindowFrames = 3000;   // frames per 30-second window

// Log-mel features of one 30-second window ([bin][frame], 80 x 3000): samples past 30 s are ignored, a shorter
// window is padded with silence. Hann window of 400 samples every 160, Slaney mel scale, log10, clipped to
// 8 below the window's maximum and scaled as the model was trained.
std::vector<float> log_mel(const float* samples, size_t count);
// Weight of FFT bin `bin` (0..200) in mel band `band`.
float mel_filter(int band, int bin);

}  // namespace indexer::media::speech
