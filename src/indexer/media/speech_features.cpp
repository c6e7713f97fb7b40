/*
 * Turns one window of audio samples into the scaled log-mel features that the speech encoder
 * takes. `log_mel` cuts the mirrored samples into overlapping frames, weights each with a Hann
 * window, sends it through `fft` and sums the power under the triangles of `mel_bands`. The band,
 * twiddle and Hann tables are built at first use and then shared, unchanged, by later calls.
 * `mel_filter` gives single weights out of the same bands.
 */
#include "indexer/media/speech_features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace indexer::media::speech {
namespace {

constexpr int kFft = 400;
// The spectrum of real samples is mirrored, so 201 of the 400 bins hold all of it.
constexpr int kBins = kFft / 2 + 1;
constexpr size_t kWindowSamples = static_cast<size_t>(kWindowFrames) * kHop;

// Linear below 1000 Hz and logarithmic from there: 500 Hz gives 7.5, 1000 Hz gives 15 and 6400 Hz
// gives 42.
double hz_to_mel(double f) {
  constexpr double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return f >= min_log_hz ? min_log_mel + std::log(f / min_log_hz) / logstep : f / f_sp;
}

// The inverse of `hz_to_mel`, so its constants must stay the same as there.
double mel_to_hz(double m) {
  constexpr double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return m >= min_log_mel ? min_log_hz * std::exp(logstep * (m - min_log_mel)) : f_sp * m;
}

// Slaney-normalised triangles, each kept with the range of FFT bins it covers.
struct MelBand {
  // The FFT bin that weights[0] belongs to.
  int first = 0;
  std::vector<double> weights;
};

const std::vector<MelBand>& mel_bands() {
  static const std::vector<MelBand> bands = [] {
    std::array<double, kMelBins + 2> mel_f{};
    const double top = hz_to_mel(kSampleRate / 2.0);
    // The edges are evenly spaced in mel from 0 to half the sample rate. Band b rises from edge b
    // to b + 1 and falls to b + 2, hence two more edges than bands.
    for (int i = 0; i < kMelBins + 2; ++i) mel_f[i] = mel_to_hz(top * i / (kMelBins + 1));
    std::vector<MelBand> out(kMelBins);
    for (int b = 0; b < kMelBins; ++b) {
      // With a height of 2 / width each triangle has an area of 1, so wide bands do not weigh
      // more.
      const double enorm = 2.0 / (mel_f[b + 2] - mel_f[b]);
      std::vector<double> row(kBins);
      for (int k = 0; k < kBins; ++k) {
        const double f = static_cast<double>(k) * kSampleRate / kFft;
        const double lower = (f - mel_f[b]) / (mel_f[b + 1] - mel_f[b]);
        const double upper = (mel_f[b + 2] - f) / (mel_f[b + 2] - mel_f[b + 1]);
        // The lower of the two slopes is the triangle; outside it that value is negative and
        // becomes 0.
        row[k] = std::max(0.0, std::min(lower, upper)) * enorm;
      }
      // Zero weights at both ends are cut off to shorten the sums in `log_mel`.
      int first = 0, last = kBins;
      while (first < kBins && row[first] == 0.0) ++first;
      while (last > first && row[last - 1] == 0.0) --last;
      out[b].first = first;
      out[b].weights.assign(row.begin() + first, row.begin() + last);
    }
    return out;
  }();
  return bands;
}

using Complex = std::complex<double>;

// Mixed-radix FFT of n points read every `stride` from `in` (n divides 400 = 2^4 * 5^2).
void fft(const Complex* in, Complex* out, int n, int stride, const std::vector<Complex>& twiddles, Complex* scratch) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  // The smallest factor of n, so 400 is split by 2 four times and then by 5 twice.
  int p = 2;
  while (n % p) ++p;
  const int m = n / p;
  // Part r takes every p-th point from r on. The parts can share `scratch`, as each is done with
  // it before the next begins.
  for (int r = 0; r < p; ++r) fft(in + r * stride, out + r * m, m, stride * p, twiddles, scratch);
  // The twiddle table is made for 400 points, so a part of 100 points uses every fourth entry.
  const int step = kFft / n;
  for (int k = 0; k < m; ++k) {
    for (int q = 0; q < p; ++q) {
      Complex sum = 0;
      const int j = k + q * m;
      for (int r = 0; r < p; ++r) sum += out[r * m + k] * twiddles[(static_cast<long>(r) * j * step) % kFft];
      scratch[j] = sum;
    }
  }
  // The sums above still read `out`, so the results wait in `scratch` until all are done.
  std::copy(scratch, scratch + n, out);
}

}  // namespace

float mel_filter(int band, int bin) {
  if (band < 0 || band >= kMelBins || bin < 0 || bin >= kBins) return 0.0f;
  const MelBand& b = mel_bands()[static_cast<size_t>(band)];
  const int i = bin - b.first;
  return i >= 0 && i < static_cast<int>(b.weights.size()) ? static_cast<float>(b.weights[static_cast<size_t>(i)]) : 0.0f;
}

// The result has full size, one row of frames per band: samples past the window are ignored and
// missing ones count as silence.
std::vector<float> log_mel(const float* samples, size_t count) {
  const size_t n = std::min(count, kWindowSamples);
  // Centred frames: the window is mirrored at both ends by half a frame.
  std::vector<double> padded(kWindowSamples + kFft, 0.0);
  // Mirrors without repeating the edge sample: -1 reads sample 1, and the first position past the
  // end reads the last sample but one.
  auto at = [&](long j) -> double {
    if (j < 0) j = -j;
    if (j >= static_cast<long>(kWindowSamples)) j = 2 * (static_cast<long>(kWindowSamples) - 1) - j;
    return static_cast<size_t>(j) < n ? static_cast<double>(samples[j]) : 0.0;
  };
  // The shift by half a frame puts the centre of frame t on sample t * kHop.
  for (size_t i = 0; i < padded.size(); ++i) padded[i] = at(static_cast<long>(i) - kFft / 2);

  static const std::vector<Complex> twiddles = [] {
    std::vector<Complex> t(kFft);
    for (int k = 0; k < kFft; ++k) t[k] = std::polar(1.0, -2.0 * M_PI * k / kFft);
    return t;
  }();
  static const std::vector<double> hann = [] {
    std::vector<double> w(kFft);
    for (int i = 0; i < kFft; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFft);
    return w;
  }();
  const auto& bands = mel_bands();
  std::vector<float> out(static_cast<size_t>(kMelBins) * kWindowFrames);
  std::vector<Complex> frame(kFft), spectrum(kFft), scratch(kFft);
  std::vector<double> power(kBins);
  double top = -std::numeric_limits<double>::infinity();
  std::vector<double> logs(out.size());
  for (int t = 0; t < kWindowFrames; ++t) {
    for (int i = 0; i < kFft; ++i) frame[i] = padded[static_cast<size_t>(t) * kHop + i] * hann[i];
    fft(frame.data(), spectrum.data(), kFft, 1, twiddles, scratch.data());
    for (int k = 0; k < kBins; ++k) power[k] = std::norm(spectrum[k]);
    for (int b = 0; b < kMelBins; ++b) {
      double sum = 0;
      const MelBand& band = bands[static_cast<size_t>(b)];
      for (size_t i = 0; i < band.weights.size(); ++i) sum += band.weights[i] * power[band.first + i];
      // The floor keeps the logarithm of silence finite, at -10.
      const double v = std::log10(std::max(sum, 1e-10));
      logs[static_cast<size_t>(b) * kWindowFrames + t] = v;
      top = std::max(top, v);
    }
  }
  // Needs the peak of the whole window, so it runs after all frames. With a peak of 0, a value of
  // -10 is raised to -8 and becomes -1, while the peak becomes 1.
  for (size_t i = 0; i < logs.size(); ++i) out[i] = static_cast<float>((std::max(logs[i], top - 8.0) + 4.0) / 4.0);
  return out;
}

}  // namespace indexer::media::speech
