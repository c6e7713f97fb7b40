#include "indexer/media/speech.h"

#include "account/home.h"
#include "indexer/text_embedding/model_hub.h"
#include "indexer/text_embedding/sentence_model.h"
#include "util/json.h"

#include <onnxruntime_cxx_api.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace indexer::media::speech {
namespace {

constexpr int kFft = 400;
constexpr int kBins = kFft / 2 + 1;
constexpr size_t kWindowSamples = static_cast<size_t>(kWindowFrames) * kHop;
constexpr int kMaxWindowTokens = 224;   // half the decoder's context, as the model was trained to decode
constexpr int kMaxInitialTimestamp = 50;  // a window's first timestamp is at most 1.0 s
constexpr float kNegative = -std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- mel features

double hz_to_mel(double f) {
  constexpr double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return f >= min_log_hz ? min_log_mel + std::log(f / min_log_hz) / logstep : f / f_sp;
}

double mel_to_hz(double m) {
  constexpr double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  return m >= min_log_mel ? min_log_hz * std::exp(logstep * (m - min_log_mel)) : f_sp * m;
}

// Slaney-normalised triangles, each kept with the range of FFT bins it covers.
struct MelBand {
  int first = 0;
  std::vector<double> weights;
};

const std::vector<MelBand>& mel_bands() {
  static const std::vector<MelBand> bands = [] {
    std::array<double, kMelBins + 2> mel_f{};
    const double top = hz_to_mel(kSampleRate / 2.0);
    for (int i = 0; i < kMelBins + 2; ++i) mel_f[i] = mel_to_hz(top * i / (kMelBins + 1));
    std::vector<MelBand> out(kMelBins);
    for (int b = 0; b < kMelBins; ++b) {
      const double enorm = 2.0 / (mel_f[b + 2] - mel_f[b]);
      std::vector<double> row(kBins);
      for (int k = 0; k < kBins; ++k) {
        const double f = static_cast<double>(k) * kSampleRate / kFft;
        const double lower = (f - mel_f[b]) / (mel_f[b + 1] - mel_f[b]);
        const double upper = (mel_f[b + 2] - f) / (mel_f[b + 2] - mel_f[b + 1]);
        row[k] = std::max(0.0, std::min(lower, upper)) * enorm;
      }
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
  int p = 2;
  while (n % p) ++p;
  const int m = n / p;
  for (int r = 0; r < p; ++r) fft(in + r * stride, out + r * m, m, stride * p, twiddles, scratch);
  const int step = kFft / n;
  for (int k = 0; k < m; ++k) {
    for (int q = 0; q < p; ++q) {
      Complex sum = 0;
      const int j = k + q * m;
      for (int r = 0; r < p; ++r) sum += out[r * m + k] * twiddles[(static_cast<long>(r) * j * step) % kFft];
      scratch[j] = sum;
    }
  }
  std::copy(scratch, scratch + n, out);
}

// ---------------------------------------------------------------- tokens

// Byte-level BPE: every byte is written as one printable character; this maps the characters back.
std::map<int32_t, unsigned char> byte_decoder() {
  std::vector<int> bs;
  for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
  std::vector<int> cs = bs;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    if (std::find(bs.begin(), bs.end(), b) == bs.end()) {
      bs.push_back(b);
      cs.push_back(256 + n++);
    }
  }
  std::map<int32_t, unsigned char> out;
  for (size_t i = 0; i < bs.size(); ++i) out[cs[i]] = static_cast<unsigned char>(bs[i]);
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Vocabulary {
  std::vector<std::string> bytes_of;  // id -> the token's bytes; empty for special tokens
  SpecialTokens special;
};

util::Result<Vocabulary> load_vocabulary(const fs::path& file) {
  util::Json doc;
  if (!util::json_parse(read_all(file), doc, nullptr, 64) || !doc.is_object())
    return util::err("the speech model's tokenizer.json cannot be read", util::ErrorKind::damaged);
  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object())
    return util::err("the speech model's tokenizer.json has no vocabulary", util::ErrorKind::damaged);
  const auto decoder = byte_decoder();
  Vocabulary v;
  auto put = [&v](int64_t id, std::string bytes) {
    if (id < 0 || id > 1'000'000) return;
    if (static_cast<size_t>(id) >= v.bytes_of.size()) v.bytes_of.resize(static_cast<size_t>(id) + 1);
    v.bytes_of[static_cast<size_t>(id)] = std::move(bytes);
  };
  for (const auto& [token, id] : (*model)["vocab"].items()) {
    if (!id.is_number_integer()) continue;
    std::string bytes;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(token.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(token.size());
    while (left > 0) {
      utf8proc_int32_t cp = 0;
      const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
      if (n <= 0) break;
      if (auto it = decoder.find(cp); it != decoder.end()) bytes += static_cast<char>(it->second);
      p += n;
      left -= n;
    }
    put(id.get<int64_t>(), std::move(bytes));
  }
  std::map<std::string, int64_t> named;
  if (auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const auto& t : *added) {
      if (!t.is_object() || !t.contains("content") || !t.contains("id") || !t["id"].is_number_integer()) continue;
      if (!t["content"].is_string()) continue;
      named[t["content"].get<std::string>()] = t["id"].get<int64_t>();
      put(t["id"].get<int64_t>(), "");  // never written as text
    }
  }
  auto id_of = [&named](const char* name) { return named.count(name) ? named[name] : int64_t{-1}; };
  v.special.end_of_text = id_of("<|endoftext|>");
  v.special.start_of_transcript = id_of("<|startoftranscript|>");
  v.special.no_timestamps = id_of("<|notimestamps|>");
  v.special.timestamp_begin = named.count("<|0.00|>") ? named["<|0.00|>"] : v.special.no_timestamps + 1;
  if (v.special.end_of_text < 0 || v.special.start_of_transcript < 0 || v.special.no_timestamps < 0)
    return util::err("the speech model's tokenizer.json lacks its special tokens", util::ErrorKind::damaged);
  if (auto space = (*model)["vocab"].find("\u0120"); space != (*model)["vocab"].end() && space->is_number_integer())
    v.special.blank = space->get<int64_t>();
  return v;
}

// ---------------------------------------------------------------- runtime

// A float tensor held by this side, so a result can be handed back in as the next step's input.
struct Tensor {
  std::vector<float> data;
  std::vector<int64_t> shape;
};

Tensor copy_out(const Ort::Value& value) {
  Tensor t;
  auto info = value.GetTensorTypeAndShapeInfo();
  t.shape = info.GetShape();
  const size_t count = info.GetElementCount();
  const float* p = value.GetTensorData<float>();
  t.data.assign(p, p + count);
  return t;
}

enum class Input { ids, encoder, past, cache_branch };

}  // namespace

bool ModelSource::pinned() const {
  if (repo.empty() || revision.empty() || files.empty()) return false;
  return std::all_of(files.begin(), files.end(), [](const ModelFile& f) { return !f.sha256.empty(); });
}

fs::path model_folder(const ModelSource& source) {
  text_embedding::HubOptions hub;
  hub.repo = source.repo;
  hub.revision = source.revision;
  return text_embedding::model_folder(account::lirvex_home() / "models" / "speech", hub);
}

bool model_present(const ModelSource& source) {
  if (source.files.empty()) return false;
  const fs::path folder = model_folder(source);
  std::error_code ec;
  return std::all_of(source.files.begin(), source.files.end(),
                     [&](const ModelFile& f) { return fs::is_regular_file(folder / f.local, ec); });
}

util::Status ensure_model(const ModelSource& source) {
  if (!source.pinned()) return util::err("this build has no speech model with known digests", util::ErrorKind::refused);
  text_embedding::HubOptions hub;
  hub.repo = source.repo;
  hub.revision = source.revision;
  std::vector<text_embedding::HubFile> files;
  for (const auto& f : source.files) files.push_back({f.remote, f.local, true, f.sha256});
  return text_embedding::fetch_files(hub, files, model_folder(source));
}

float mel_filter(int band, int bin) {
  if (band < 0 || band >= kMelBins || bin < 0 || bin >= kBins) return 0.0f;
  const MelBand& b = mel_bands()[static_cast<size_t>(band)];
  const int i = bin - b.first;
  return i >= 0 && i < static_cast<int>(b.weights.size()) ? static_cast<float>(b.weights[static_cast<size_t>(i)]) : 0.0f;
}

std::vector<float> log_mel(const float* samples, size_t count) {
  const size_t n = std::min(count, kWindowSamples);
  // Centred frames: the window is mirrored at both ends by half a frame.
  std::vector<double> padded(kWindowSamples + kFft, 0.0);
  auto at = [&](long j) -> double {
    if (j < 0) j = -j;
    if (j >= static_cast<long>(kWindowSamples)) j = 2 * (static_cast<long>(kWindowSamples) - 1) - j;
    return static_cast<size_t>(j) < n ? static_cast<double>(samples[j]) : 0.0;
  };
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
      const double v = std::log10(std::max(sum, 1e-10));
      logs[static_cast<size_t>(b) * kWindowFrames + t] = v;
      top = std::max(top, v);
    }
  }
  for (size_t i = 0; i < logs.size(); ++i) out[i] = static_cast<float>((std::max(logs[i], top - 8.0) + 4.0) / 4.0);
  return out;
}

util::Result<std::vector<float>> read_wav(const fs::path& path) {
  const std::string bytes = read_all(path);
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
                                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return util::err("the extracted audio is not a WAV file", util::ErrorKind::damaged);
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = u32(at + 4), body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == kSampleRate && u16(body + 14) == 16;
    } else if (id == "data") {
      if (!format_ok) break;
      const size_t end = std::min(bytes.size(), body + size);
      std::vector<float> samples;
      samples.reserve((end - body) / 2);
      for (size_t i = body; i + 1 < end; i += 2)
        samples.push_back(static_cast<float>(static_cast<int16_t>(u16(i))) / 32768.0f);
      return samples;
    }
    at = body + size + (size & 1);
  }
  return util::err("the extracted audio is not 16 kHz mono 16-bit sound", util::ErrorKind::damaged);
}

WindowSegments split_window(const std::vector<int64_t>& tokens, const SpecialTokens& special, double offset_seconds,
                            int window_frames, const TextOf& text_of) {
  WindowSegments out;
  const int64_t tb = special.timestamp_begin;
  auto is_ts = [&](size_t i) { return tokens[i] >= tb; };
  const size_t n = tokens.size();
  const bool single_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);
  std::vector<size_t> slices;
  for (size_t i = 1; i < n; ++i)
    if (is_ts(i - 1) && is_ts(i)) slices.push_back(i);
  auto text_between = [&](size_t from, size_t to) {
    std::vector<int64_t> words;
    for (size_t i = from; i < to; ++i)
      if (!is_ts(i)) words.push_back(tokens[i]);
    return text_of(words);
  };
  if (!slices.empty()) {
    if (single_ending) slices.push_back(n);
    size_t last = 0;
    for (size_t cut : slices) {
      const double start = is_ts(last) ? static_cast<double>(tokens[last] - tb) * kTimestampStep : 0.0;
      const double end = static_cast<double>(tokens[cut - 1] - tb) * kTimestampStep;
      out.segments.push_back({offset_seconds + start, offset_seconds + end, text_between(last, cut)});
      last = cut;
    }
    out.advance_frames = single_ending ? window_frames
                                       : static_cast<int>(tokens[last - 1] - tb) * 2;  // two frames per step
  } else {
    double duration = window_frames * static_cast<double>(kHop) / kSampleRate;
    for (size_t i = n; i-- > 0;) {
      if (!is_ts(i)) continue;
      if (tokens[i] != tb) duration = static_cast<double>(tokens[i] - tb) * kTimestampStep;
      break;
    }
    out.segments.push_back({offset_seconds, offset_seconds + duration, text_between(0, n)});
    out.advance_frames = window_frames;
  }
  if (out.advance_frames <= 0) out.advance_frames = window_frames;  // never the same window twice
  return out;
}

std::string to_srt(const std::vector<Segment>& segments) {
  auto clock = [](double seconds) {
    const long long ms = std::llround(std::max(0.0, seconds) * 1000.0);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return std::string(buf);
  };
  std::string out;
  int cue = 0;
  for (const auto& s : segments) {
    if (s.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    out += std::to_string(++cue) + "\n" + clock(s.start) + " --> " + clock(s.end) + "\n" + s.text + "\n\n";
  }
  return out;
}

int64_t next_token(std::vector<float>& logits, const std::vector<int64_t>& sampled, const SpecialTokens& special) {
  const int64_t size = static_cast<int64_t>(logits.size());
  const int64_t tb = special.timestamp_begin;
  auto suppress = [&](int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(from, 0); i < std::min(to, size); ++i) logits[static_cast<size_t>(i)] = kNegative;
  };
  suppress(special.no_timestamps, special.no_timestamps + 1);
  const size_t n = sampled.size();
  if (n == 0) {
    if (special.blank) suppress(*special.blank, *special.blank + 1);
    suppress(special.end_of_text, special.end_of_text + 1);
  }
  const bool last_ts = n >= 1 && sampled[n - 1] >= tb;
  const bool penultimate_ts = n < 2 || sampled[n - 2] >= tb;
  if (last_ts) {
    if (penultimate_ts) suppress(tb, size);               // a closed pair: words come next
    else suppress(0, special.end_of_text);                // an open segment closes, or the text ends
  }
  for (size_t i = n; i-- > 0;) {
    if (sampled[i] < tb) continue;
    // Timestamps never go back, and a segment never has zero length.
    suppress(tb, last_ts && !penultimate_ts ? sampled[i] : sampled[i] + 1);
    break;
  }
  if (n == 0) {
    suppress(0, tb);
    suppress(tb + kMaxInitialTimestamp + 1, size);
  }
  float top_text = kNegative, top_all = kNegative;
  for (int64_t i = 0; i < size; ++i) {
    top_all = std::max(top_all, logits[static_cast<size_t>(i)]);
    if (i < tb) top_text = std::max(top_text, logits[static_cast<size_t>(i)]);
  }
  if (top_all > kNegative && tb < size) {
    double sum = 0;
    for (int64_t i = tb; i < size; ++i) sum += std::exp(static_cast<double>(logits[static_cast<size_t>(i)] - top_all));
    const double timestamps = sum > 0 ? std::log(sum) + top_all : -std::numeric_limits<double>::infinity();
    if (timestamps > static_cast<double>(top_text)) suppress(0, tb);
  }
  return std::max_element(logits.begin(), logits.end()) - logits.begin();
}

struct Recognizer::Impl {
  Vocabulary vocabulary;
  Ort::Session encoder{nullptr};
  Ort::Session decoder{nullptr};
  std::string encoder_input, encoder_output;
  std::vector<std::string> input_names;
  std::vector<Input> inputs;
  std::vector<std::vector<int64_t>> past_shapes;  // an empty cache of each past input
  std::vector<std::string> output_names;
  bool with_cache = false;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  util::Result<std::vector<int64_t>> decode(const Tensor& encoded);
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recognizer::~Recognizer() = default;
const SpecialTokens& Recognizer::special() const { return impl_->vocabulary.special; }

std::string Recognizer::text(const std::vector<int64_t>& tokens) const {
  std::string out;
  const auto& bytes_of = impl_->vocabulary.bytes_of;
  for (int64_t t : tokens)
    if (t >= 0 && static_cast<size_t>(t) < bytes_of.size() && t < impl_->vocabulary.special.end_of_text)
      out += bytes_of[static_cast<size_t>(t)];
  return out;
}

util::Result<std::unique_ptr<Recognizer>> Recognizer::load(const fs::path& folder) {
  if (auto ok = text_embedding::init_onnx_runtime(); !ok) return std::move(ok).take_error();
  auto vocabulary = load_vocabulary(folder / "tokenizer.json");
  if (!vocabulary) return std::move(vocabulary).take_error();
  auto impl = std::make_unique<Impl>();
  impl->vocabulary = std::move(*vocabulary);
  std::error_code ec;
  fs::path decoder_file = folder / "decoder_model_merged.onnx";
  if (!fs::exists(decoder_file, ec)) decoder_file = folder / "decoder_model.onnx";
  try {
    Ort::SessionOptions options;
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    impl->encoder = Ort::Session(text_embedding::onnx_env(), (folder / "encoder_model.onnx").c_str(), options);
    impl->decoder = Ort::Session(text_embedding::onnx_env(), decoder_file.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    impl->encoder_input = impl->encoder.GetInputNameAllocated(0, allocator).get();
    impl->encoder_output = impl->encoder.GetOutputNameAllocated(0, allocator).get();
    for (size_t i = 0; i < impl->decoder.GetInputCount(); ++i) {
      std::string name = impl->decoder.GetInputNameAllocated(i, allocator).get();
      std::vector<int64_t> shape;
      if (name == "input_ids") {
        impl->inputs.push_back(Input::ids);
      } else if (name == "encoder_hidden_states") {
        impl->inputs.push_back(Input::encoder);
      } else if (name == "use_cache_branch") {
        impl->inputs.push_back(Input::cache_branch);
      } else if (name.rfind("past_key_values.", 0) == 0) {
        const Ort::TypeInfo type = impl->decoder.GetInputTypeInfo(i);  // owns what `info` reads
        auto info = type.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
          return util::err("the speech model's cache is not in 32-bit floats", util::ErrorKind::damaged);
        shape = info.GetShape();
        // Batch and length are open; heads and head size are fixed.
        if (shape.size() != 4 || shape[1] <= 0 || shape[3] <= 0)
          return util::err("the speech model's cache has an unexpected shape", util::ErrorKind::damaged);
        shape[0] = 1;
        shape[2] = 0;
        impl->inputs.push_back(Input::past);
        impl->with_cache = true;
      } else {
        return util::err("the speech model's decoder has an unknown input " + name, util::ErrorKind::damaged);
      }
      impl->past_shapes.push_back(std::move(shape));
      impl->input_names.push_back(std::move(name));
    }
    for (size_t i = 0; i < impl->decoder.GetOutputCount(); ++i)
      impl->output_names.push_back(impl->decoder.GetOutputNameAllocated(i, allocator).get());
    if (impl->output_names.empty() || impl->output_names[0] != "logits")
      return util::err("the speech model's decoder gives no logits first", util::ErrorKind::damaged);
  } catch (const std::exception& e) {
    return util::err(std::string("could not load the speech model: ") + e.what(), util::ErrorKind::damaged);
  }
  return std::unique_ptr<Recognizer>(new Recognizer(std::move(impl)));
}

// Greedy decoding of one window. The decoder's key/value cache comes back as "present.*" and goes in again as
// "past_key_values.*"; the cross-attention part ("encoder") is made by the first step and kept, since later
// steps of a merged decoder give only placeholders for it.
util::Result<std::vector<int64_t>> Recognizer::Impl::decode(const Tensor& encoded) {
  const SpecialTokens& special = vocabulary.special;
  std::vector<int64_t> all{special.start_of_transcript};
  std::vector<int64_t> sampled;
  std::map<std::string, Tensor> cache;  // by input name
  static float nothing = 0;
  for (int step = 0; step < kMaxWindowTokens; ++step) {
    const bool cached = with_cache && step > 0;
    std::vector<int64_t> ids = cached ? std::vector<int64_t>{all.back()} : all;
    const std::array<int64_t, 2> ids_shape{1, static_cast<int64_t>(ids.size())};
    std::array<bool, 1> branch{cached};
    const std::array<int64_t, 1> branch_shape{1};
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (size_t i = 0; i < inputs.size(); ++i) {
      names.push_back(input_names[i].c_str());
      switch (inputs[i]) {
        case Input::ids:
          values.push_back(Ort::Value::CreateTensor<int64_t>(memory, ids.data(), ids.size(), ids_shape.data(), 2));
          break;
        case Input::encoder:
          values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(encoded.data.data()),
                                                           encoded.data.size(), encoded.shape.data(),
                                                           encoded.shape.size()));
          break;
        case Input::cache_branch:
          values.push_back(Ort::Value::CreateTensor<bool>(memory, branch.data(), 1, branch_shape.data(), 1));
          break;
        case Input::past: {
          auto it = cache.find(input_names[i]);
          if (it == cache.end()) {
            values.push_back(
                Ort::Value::CreateTensor<float>(memory, &nothing, 0, past_shapes[i].data(), past_shapes[i].size()));
          } else {
            values.push_back(Ort::Value::CreateTensor<float>(memory, it->second.data.data(), it->second.data.size(),
                                                             it->second.shape.data(), it->second.shape.size()));
          }
          break;
        }
      }
    }
    std::vector<const char*> outs;
    for (const auto& o : output_names) outs.push_back(o.c_str());
    auto results = decoder.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), outs.data(),
                               outs.size());
    auto info = results[0].GetTensorTypeAndShapeInfo();
    const auto dims = info.GetShape();
    if (dims.size() != 3 || dims[0] != 1 || dims[1] < 1 || dims[2] <= special.timestamp_begin)
      return util::err("the speech model gave logits of an unexpected shape", util::ErrorKind::damaged);
    const float* data = results[0].GetTensorData<float>() + (dims[1] - 1) * dims[2];
    std::vector<float> logits(data, data + dims[2]);
    if (with_cache) {
      for (size_t o = 1; o < output_names.size(); ++o) {
        const std::string& name = output_names[o];
        if (name.rfind("present.", 0) != 0) continue;
        const std::string input = "past_key_values." + name.substr(8);
        if (cached && name.find(".encoder.") != std::string::npos) continue;  // kept from the first step
        cache[input] = copy_out(results[o]);
      }
    }
    const int64_t token = next_token(logits, sampled, special);
    if (token == special.end_of_text) break;
    sampled.push_back(token);
    all.push_back(token);
  }
  return sampled;
}

util::Result<std::vector<Segment>> Recognizer::transcribe(const std::vector<float>& samples) {
  std::vector<Segment> out;
  const long total_frames = static_cast<long>((samples.size() + kHop - 1) / kHop);
  try {
    for (long seek = 0; seek < total_frames;) {
      const int window_frames = static_cast<int>(std::min<long>(kWindowFrames, total_frames - seek));
      const size_t from = static_cast<size_t>(seek) * kHop;
      std::vector<float> mel = log_mel(samples.data() + from, samples.size() - from);
      const std::array<int64_t, 3> mel_shape{1, kMelBins, kWindowFrames};
      Ort::Value features =
          Ort::Value::CreateTensor<float>(impl_->memory, mel.data(), mel.size(), mel_shape.data(), mel_shape.size());
      const char* in_name = impl_->encoder_input.c_str();
      const char* out_name = impl_->encoder_output.c_str();
      auto encoded = impl_->encoder.Run(Ort::RunOptions{nullptr}, &in_name, &features, 1, &out_name, 1);
      auto tokens = impl_->decode(copy_out(encoded[0]));
      if (!tokens) return std::move(tokens).take_error();
      const auto window = split_window(*tokens, impl_->vocabulary.special, static_cast<double>(seek) * kHop / kSampleRate,
                                       window_frames, [this](const std::vector<int64_t>& t) { return text(t); });
      out.insert(out.end(), window.segments.begin(), window.segments.end());
      seek += window.advance_frames;
    }
  } catch (const std::exception& e) {
    return util::err(std::string("the speech model failed: ") + e.what());
  }
  return out;
}

util::Result<std::string> transcribe_wav(const fs::path& folder, const fs::path& wav) {
  auto samples = read_wav(wav);
  if (!samples) return std::move(samples).take_error();
  auto recognizer = Recognizer::load(folder);
  if (!recognizer) return std::move(recognizer).take_error();
  auto segments = (*recognizer)->transcribe(*samples);
  if (!segments) return std::move(segments).take_error();
  return to_srt(*segments);
}

}  // namespace indexer::media::speech
