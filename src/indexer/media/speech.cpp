/*
 * Turns audio samples into timed text with an encoder and a decoder run by ONNX Runtime.
 * `transcribe` walks over the samples window by window: `log_mel` makes the features, the encoder
 * runs once, `decode` picks tokens one at a time through `next_token`, and `split_window` cuts
 * them into segments and says how far to move on. `load` must have filled `Impl` with the
 * vocabulary, both sessions and the decoder's input list before any of this. The decoder's cache
 * lives for one window, so no text context passes to the next.
 */
#include "indexer/media/speech.h"

#include "indexer/media/speech_vocabulary.h"
#include "indexer/text_embedding/sentence_model.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace fs = std::filesystem;

namespace indexer::media::speech {
namespace {

constexpr int kMaxWindowTokens = 224;   // half the decoder's context, as the model was trained to decode
constexpr int kMaxInitialTimestamp = 50;  // a window's first timestamp is at most 1.0 s
// The logit of a forbidden token: it loses every comparison and adds nothing to a sum of
// exponentials.
constexpr float kNegative = -std::numeric_limits<float>::infinity();

// A float tensor held by this side, so a result can be handed back in as the next step's input.
struct Tensor {
  std::vector<float> data;
  std::vector<int64_t> shape;
};

// The copy is needed because the value's own memory goes with the results of the run, while the
// cache has to last into the next step.
Tensor copy_out(const Ort::Value& value) {
  Tensor t;
  auto info = value.GetTensorTypeAndShapeInfo();
  t.shape = info.GetShape();
  const size_t count = info.GetElementCount();
  const float* p = value.GetTensorData<float>();
  t.data.assign(p, p + count);
  return t;
}

// What a decoder input is fed with. `load` sorts the input names into these kinds once, and
// `decode` then switches on them at each step.
enum class Input { ids, encoder, past, cache_branch };

}  // namespace

// Tokens from `timestamp_begin` up are times, and two in a row mark a cut: one closes a segment,
// the next opens another. With that limit at 100, the tokens 100 5 150 150 7 give one segment from
// 0 to 1.0 s with token 5, and the next window starts 100 frames on. Token 7 is left out here,
// since the next window hears it again.
WindowSegments split_window(const std::vector<int64_t>& tokens, const SpecialTokens& special, double offset_seconds,
                            int window_frames, const TextOf& text_of) {
  WindowSegments out;
  const int64_t tb = special.timestamp_begin;
  auto is_ts = [&](size_t i) { return tokens[i] >= tb; };
  const size_t n = tokens.size();
  // Words followed by one lone timestamp: the last segment is closed and no new one was opened, so
  // nothing needs to be heard again.
  const bool single_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);
  std::vector<size_t> slices;
  // A cut is the index of the pair's second timestamp, so tokens[cut - 1] is the closing time and
  // tokens[cut] opens the next slice.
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
      // Only the first slice can begin without a timestamp; it then starts with the window.
      const double start = is_ts(last) ? static_cast<double>(tokens[last] - tb) * kTimestampStep : 0.0;
      const double end = static_cast<double>(tokens[cut - 1] - tb) * kTimestampStep;
      out.segments.push_back({offset_seconds + start, offset_seconds + end, text_between(last, cut)});
      last = cut;
    }
    out.advance_frames = single_ending ? window_frames
                                       : static_cast<int>(tokens[last - 1] - tb) * 2;  // two frames per step
  } else {
    // Without a pair the whole window becomes one segment, as long as the window unless a
    // timestamp says otherwise.
    double duration = window_frames * static_cast<double>(kHop) / kSampleRate;
    for (size_t i = n; i-- > 0;) {
      if (!is_ts(i)) continue;
      // The last timestamp gives the end. If it is the zero one, the window's length stays, which
      // avoids a segment of no length.
      if (tokens[i] != tb) duration = static_cast<double>(tokens[i] - tb) * kTimestampStep;
      break;
    }
    out.segments.push_back({offset_seconds, offset_seconds + duration, text_between(0, n)});
    out.advance_frames = window_frames;
  }
  if (out.advance_frames <= 0) out.advance_frames = window_frames;  // never the same window twice
  return out;
}

// Forbidden tokens are overwritten in the caller's `logits`, then the largest value wins, the
// lowest id in a tie. The bans must come before the comparison of timestamps with words, which has
// to see just what is still allowed.
int64_t next_token(std::vector<float>& logits, const std::vector<int64_t>& sampled, const SpecialTokens& special) {
  const int64_t size = static_cast<int64_t>(logits.size());
  const int64_t tb = special.timestamp_begin;
  // Forbids the ids from `from` up to but not including `to`, cut to the size of `logits`.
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
  // With fewer than two tokens this counts as true, so the window's opening timestamp is treated
  // like a closed pair and words must follow it.
  const bool penultimate_ts = n < 2 || sampled[n - 2] >= tb;
  if (last_ts) {
    if (penultimate_ts) suppress(tb, size);               // a closed pair: words come next
    else suppress(0, special.end_of_text);                // an open segment closes, or the text ends
  }
  // The latest timestamp sets the lower limit. With `timestamp_begin` at 100, after 100 5 150 the
  // value 150 stays allowed as the second half of the pair; after 100 5 the lowest allowed is 101.
  for (size_t i = n; i-- > 0;) {
    if (sampled[i] < tb) continue;
    // Timestamps never go back, and a segment never has zero length.
    suppress(tb, last_ts && !penultimate_ts ? sampled[i] : sampled[i] + 1);
    break;
  }
  if (n == 0) {
    // The first token has to be a timestamp, and with `timestamp_begin` at 100 the allowed ones
    // are 100 to 150, or 0 to 1.0 s.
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
    // Taking off the largest logit first keeps the exponentials at 1 or below, so they cannot
    // overflow. Three timestamps at 2.0 each come to about 3.1 together and beat a word at 2.5,
    // though none does alone. Raw logits are enough, as a softmax would shift both sides by the
    // same amount.
    for (int64_t i = tb; i < size; ++i) sum += std::exp(static_cast<double>(logits[static_cast<size_t>(i)] - top_all));
    const double timestamps = sum > 0 ? std::log(sum) + top_all : -std::numeric_limits<double>::infinity();
    if (timestamps > static_cast<double>(top_text)) suppress(0, tb);
  }
  return std::max_element(logits.begin(), logits.end()) - logits.begin();
}

// Defined here so that speech.h needs no ONNX Runtime header.
struct Recognizer::Impl {
  Vocabulary vocabulary;
  // Both sessions start empty and get their models in `load`.
  Ort::Session encoder{nullptr};
  Ort::Session decoder{nullptr};
  std::string encoder_input, encoder_output;
  // `input_names`, `inputs` and `past_shapes` run in parallel, one entry per decoder input in the
  // model's order; `past_shapes` holds an empty entry for inputs that are no cache.
  std::vector<std::string> input_names;
  std::vector<Input> inputs;
  std::vector<std::vector<int64_t>> past_shapes;  // an empty cache of each past input
  std::vector<std::string> output_names;
  // Set when the decoder has a past input. Without one, each step feeds all tokens again.
  bool with_cache = false;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  util::Result<std::vector<int64_t>> decode(const Tensor& encoded);
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Has to stand where `Impl` is complete, or the unique_ptr could not delete it.
Recognizer::~Recognizer() = default;
const SpecialTokens& Recognizer::special() const { return impl_->vocabulary.special; }

// Ids outside the table and those from `end_of_text` up, timestamps among them, add nothing. The
// pieces are joined without a separator.
std::string Recognizer::text(const std::vector<int64_t>& tokens) const {
  std::string out;
  const auto& bytes_of = impl_->vocabulary.bytes_of;
  for (int64_t t : tokens)
    if (t >= 0 && static_cast<size_t>(t) < bytes_of.size() && t < impl_->vocabulary.special.end_of_text)
      out += bytes_of[static_cast<size_t>(t)];
  return out;
}

// The runtime has to be set up before a session is made. Exceptions from ONNX Runtime are turned
// into a `damaged` error here.
util::Result<std::unique_ptr<Recognizer>> Recognizer::load(const fs::path& folder) {
  if (auto ok = text_embedding::init_onnx_runtime(); !ok) return std::move(ok).take_error();
  auto vocabulary = load_vocabulary(folder / "tokenizer.json");
  if (!vocabulary) return std::move(vocabulary).take_error();
  auto impl = std::make_unique<Impl>();
  impl->vocabulary = std::move(*vocabulary);
  std::error_code ec;
  fs::path decoder_file = folder / "decoder_model_merged.onnx";
  // The merged decoder is preferred; a failed check counts as absent and does not throw.
  if (!fs::exists(decoder_file, ec)) decoder_file = folder / "decoder_model.onnx";
  try {
    Ort::SessionOptions options;
    options.SetInterOpNumThreads(1);
    // Idle worker threads sleep instead of spinning, which would keep cores busy between runs.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    impl->encoder = Ort::Session(text_embedding::onnx_env(), (folder / "encoder_model.onnx").c_str(), options);
    impl->decoder = Ort::Session(text_embedding::onnx_env(), decoder_file.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    // The runtime's name buffer is freed at the end of the statement, so the name is copied into a
    // string.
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
        // `copy_out` and the empty cache both work in floats, so another element type cannot be
        // served.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
          return util::err("the speech model's cache is not in 32-bit floats", util::ErrorKind::damaged);
        shape = info.GetShape();
        // Batch and length are open; heads and head size are fixed.
        if (shape.size() != 4 || shape[1] <= 0 || shape[3] <= 0)
          return util::err("the speech model's cache has an unexpected shape", util::ErrorKind::damaged);
        // One batch and a length of zero make an empty cache: [-1, 8, -1, 64] becomes [1, 8, 0,
        // 64], which holds no elements.
        shape[0] = 1;
        shape[2] = 0;
        impl->inputs.push_back(Input::past);
        impl->with_cache = true;
      } else {
        // A run needs a value for each input, and `decode` would have none for this one.
        return util::err("the speech model's decoder has an unknown input " + name, util::ErrorKind::damaged);
      }
      impl->past_shapes.push_back(std::move(shape));
      impl->input_names.push_back(std::move(name));
    }
    for (size_t i = 0; i < impl->decoder.GetOutputCount(); ++i)
      impl->output_names.push_back(impl->decoder.GetOutputNameAllocated(i, allocator).get());
    // `decode` reads the logits from result 0 and looks for the cache from 1 on.
    if (impl->output_names.empty() || impl->output_names[0] != "logits")
      return util::err("the speech model's decoder gives no logits first", util::ErrorKind::damaged);
  } catch (const std::exception& e) {
    return util::err(std::string("could not load the speech model: ") + e.what(), util::ErrorKind::damaged);
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Recognizer>(new Recognizer(std::move(impl)));
}

// Greedy decoding of one window. The decoder's key/value cache comes back as "present.*" and goes in again as
// "past_key_values.*"; the cross-attention part ("encoder") is made by the first step and kept, since later
// steps of a merged decoder give only placeholders for it.
util::Result<std::vector<int64_t>> Recognizer::Impl::decode(const Tensor& encoded) {
  const SpecialTokens& special = vocabulary.special;
  // `all` is what the decoder is fed, start token included; `sampled` leaves that token out, as
  // `next_token` and `split_window` expect.
  std::vector<int64_t> all{special.start_of_transcript};
  std::vector<int64_t> sampled;
  std::map<std::string, Tensor> cache;  // by input name
  // Gives the empty cache tensors a valid address; with zero elements nothing is read from it.
  static float nothing = 0;
  for (int step = 0; step < kMaxWindowTokens; ++step) {
    const bool cached = with_cache && step > 0;
    // With a cache only the newest token goes in, since the cache stands for the earlier ones. The
    // tensors below wrap these local buffers without copying, so the buffers must live until the
    // run is over.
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
          // CreateTensor wants a pointer it could write through, but a run just reads its inputs.
          values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(encoded.data.data()),
                                                           encoded.data.size(), encoded.shape.data(),
                                                           encoded.shape.size()));
          break;
        case Input::cache_branch:
          values.push_back(Ort::Value::CreateTensor<bool>(memory, branch.data(), 1, branch_shape.data(), 1));
          break;
        case Input::past: {
          auto it = cache.find(input_names[i]);
          // True for every past input on the first step, when nothing has been kept yet.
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
    // The shape is batch, position, token id. The last size must go beyond `timestamp_begin`, or
    // there would be no timestamp to choose.
    if (dims.size() != 3 || dims[0] != 1 || dims[1] < 1 || dims[2] <= special.timestamp_begin)
      return util::err("the speech model gave logits of an unexpected shape", util::ErrorKind::damaged);
    // The last position predicts the next token: with four ids fed in, three rows are skipped.
    const float* data = results[0].GetTensorData<float>() + (dims[1] - 1) * dims[2];
    std::vector<float> logits(data, data + dims[2]);
    if (with_cache) {
      for (size_t o = 1; o < output_names.size(); ++o) {
        const std::string& name = output_names[o];
        if (name.rfind("present.", 0) != 0) continue;
        // "present.0.decoder.key" becomes "past_key_values.0.decoder.key"; 8 is the length of
        // "present.".
        const std::string input = "past_key_values." + name.substr(8);
        if (cached && name.find(".encoder.") != std::string::npos) continue;  // kept from the first step
        cache[input] = copy_out(results[o]);
      }
    }
    const int64_t token = next_token(logits, sampled, special);
    // The end token is not stored, so `split_window` never sees it.
    if (token == special.end_of_text) break;
    sampled.push_back(token);
    all.push_back(token);
  }
  return sampled;
}

util::Result<std::vector<Segment>> Recognizer::transcribe(const std::vector<float>& samples) {
  std::vector<Segment> out;
  // Rounded up, so a part of a hop at the end still counts as a frame. No samples means no frames
  // and an empty result.
  const long total_frames = static_cast<long>((samples.size() + kHop - 1) / kHop);
  try {
    for (long seek = 0; seek < total_frames;) {
      // The last window may be shorter. `log_mel` still fills a full one, so the true length is
      // kept here for the segment times and the advance.
      const int window_frames = static_cast<int>(std::min<long>(kWindowFrames, total_frames - seek));
      const size_t from = static_cast<size_t>(seek) * kHop;
      std::vector<float> mel = log_mel(samples.data() + from, samples.size() - from);
      const std::array<int64_t, 3> mel_shape{1, kMelBins, kWindowFrames};
      // The tensor wraps `mel`, which has to stay alive until the encoder has run.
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
      // The advance is at least one frame, as `split_window` falls back to the window's length, so
      // the loop comes to an end.
      seek += window.advance_frames;
    }
  } catch (const std::exception& e) {
    // Exceptions from `decode` land here too, and the segments gathered so far are dropped.
    return util::err(std::string("the speech model failed: ") + e.what());
  }
  return out;
}

// The WAV is read first, so a bad file fails before the costly loading of the model. The model is
// loaded for this one call and freed at its end.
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
