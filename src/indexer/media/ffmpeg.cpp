/*
 * Runs ffprobe and ffmpeg as helper processes and turns what they produce into facts about a media
 * file, a WAV for speech recognition and still pictures; it also makes sure a speech model file is
 * on disk. Probing is forgiving: probe_media passes the JSON to parse_probe, and whatever cannot
 * be found or read is simply absent. The extraction functions return errors instead, and keep a
 * helper's timeout apart from its other failures. Nothing is kept here between calls: programs and
 * the download source come through the Settings passed in.
 */
#include "indexer/media/ffmpeg.h"

#include "indexer/media/tools.h"
#include "util/path_text.h"
#include "util/ascii_case.h"
#include "util/log.h"
#include "util/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace fs = std::filesystem;

namespace indexer::media::ffmpeg {
namespace {

// The whole text must be a number: "29.97" is read, while "", "N/A" and "12x" give 0, which the
// callers take as unknown because they accept only values above zero.
float read_float(const std::string& s) {
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  return end == s.c_str() || *end ? 0.0f : v;
}

// A sign, a space, trailing text or a value beyond 64 bits gives nothing, never a partly read
// number.
std::optional<uint64_t> read_u64(const std::string& s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

}  // namespace

// Each fact is read on its own, so a missing or odd field costs only that fact; text that is not a
// JSON object gives an empty probe.
MediaProbe parse_probe(const std::string& ffprobe_json) {
  MediaProbe p;
  util::Json root;
  if (!util::json_parse(ffprobe_json, root) || !root.is_object()) return p;
  auto text = [](const util::Json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The range is checked before the cast, which would otherwise cut a larger value down to a wrong
  // but plausible one. Negative and fractional numbers count as absent.
  auto number = [](const util::Json& object, const char* key) -> std::optional<uint32_t> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(it->get<uint64_t>());
  };
  // A codec is named by the library, in these characters only.
  auto codec = [&](const util::Json& stream) -> std::optional<std::string> {
    auto name = text(stream, "codec_name");
    if (!name || name->empty() || !std::all_of(name->begin(), name->end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        }))
      return std::nullopt;
    return name;
  };
  if (auto format = root.find("format"); format != root.end() && format->is_object()) {
    if (auto d = text(*format, "duration")) {
      if (float secs = read_float(*d); secs > 0) p.duration_secs = secs;
    }
    if (auto b = text(*format, "bit_rate")) {
      // Bits become whole kilobits, rounded down: "128500" gives 128. The limit is tested after
      // the division, on the value that is stored.
      if (auto bits = read_u64(*b); bits && *bits / 1000 <= UINT32_MAX) p.bitrate_kbps = static_cast<uint32_t>(*bits / 1000);
    }
  }
  auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array()) return p;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    const std::string type = text(stream, "codec_type").value_or("");
    // The guard looks at the codec, so the first video stream with an acceptable codec name
    // settles it and later video streams are ignored.
    if (type == "video" && !p.video_codec) {
      p.video_codec = codec(stream);
      p.width = number(stream, "width");
      p.height = number(stream, "height");
      // The rate comes as a fraction: "30000/1001" gives about 29.97. For "0/0" the test for
      // positive parts fails, so nothing is divided by zero.
      if (auto rate = text(stream, "avg_frame_rate"); rate && rate->find('/') != std::string::npos) {
        const float num = read_float(rate->substr(0, rate->find('/')));
        const float den = read_float(rate->substr(rate->find('/') + 1));
        if (num > 0 && den > 0) p.fps = num / den;
      }
    } else if (type == "audio" && !p.audio_codec) {
      p.audio_codec = codec(stream);
    }
  }
  return p;
}

MediaProbe probe_media(const tools::Settings& settings, const fs::path& path) {
  auto program = tools::lookup_tool(settings, "ffprobe", tools::kFfprobeCandidates);
  if (!program) return {};
  auto out = tools::run_helper(settings, tools::Helper::probe,
                               {program->native(), "-v", "error", "-print_format", "json", "-show_entries",
                                kProbeEntries, "-i", text_of(path)});
  // A helper that failed to run and one that ran but reported failure look the same to the caller:
  // no facts.
  if (!out || !out->success()) return {};
  return parse_probe(out->out);
}

util::Status extract_wav_16k_mono(const tools::Settings& settings, const fs::path& input, const fs::path& output) {
  auto program = tools::find_ffmpeg(settings);
  if (!program) return std::move(program).take_error();
  std::error_code ec;
  // ffmpeg does not create missing folders for its output, so the parent is made first.
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return util::err(ec.message());
  }
  util::process::Options options;
  options.pass_to_stderr = true;
  auto out = tools::run_helper(settings, tools::Helper::ffmpeg,
                               {program->native(), "-y", "-i", text_of(input), "-vn", "-ac", "1", "-ar", "16000", "-f",
                                "wav", text_of(output)},
                               options);
  if (!out) {
    // A timeout is passed on unchanged so that its kind survives; the other failures to run are
    // reworded.
    if (out.error_kind() == util::ErrorKind::timed_out) return std::move(out).take_error();
    return util::err("Failed to run ffmpeg: " + out.error());
  }
  if (!out->success()) return util::err("ffmpeg could not extract audio from this media file", util::ErrorKind::damaged);
  // A successful exit alone is not taken as proof of audio: the output file must exist too.
  if (!fs::is_regular_file(output, ec))
    return util::err("ffmpeg produced no audio output (file may have no audio track)", util::ErrorKind::damaged);
  return {};
}

// Takes one frame every two seconds until max is reached, so 30 frames cover roughly the first
// minute. Width is capped at 960 without enlarging, and the height follows in proportion, kept
// even: 1920x1080 becomes 960x540, while a 640-wide video keeps its width.
util::Result<std::vector<fs::path>> extract_keyframes(const tools::Settings& settings, const fs::path& input,
                                                      const fs::path& folder, uint32_t max) {
  auto program = tools::find_ffmpeg(settings);
  if (!program) return std::move(program).take_error();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::err(ec.message());
  util::process::Options options;
  options.pass_to_stderr = true;
  auto out = tools::run_helper(settings, tools::Helper::ffmpeg,
                               {program->native(), "-y", "-i", text_of(input), "-vf", "fps=1/2,scale='min(960,iw)':-2",
                                "-frames:v", std::to_string(max), "-q:v", "4", text_of(folder / "frame_%03d.jpg")},
                               options);
  if (!out) {
    if (out.error_kind() == util::ErrorKind::timed_out) return std::move(out).take_error();
    return util::err("ffmpeg keyframes failed: " + out.error());
  }
  if (!out->success()) return util::err("ffmpeg could not extract video frames");
  std::vector<fs::path> frames;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return util::err(ec.message());
  // The result is whatever .jpg files the folder holds, so pictures already there are returned
  // along with the new ones.
  for (; !ec && it != end; it.increment(ec)) {
    if (util::ascii_lower(it->path().extension().native()) == ".jpg") frames.push_back(it->path());
  }
  // Directory order is unspecified; the zero-padded numbers make path order the order in time, up
  // to frame 999.
  std::stable_sort(frames.begin(), frames.end());
  return frames;
}

util::Result<fs::path> ensure_whisper_model(const tools::Settings& settings) {
  auto models = tools::lirvex_models_dir();
  if (!models) return std::move(models).take_error();
  const fs::path model = *models / "ggml-base.en.bin";
  // The path is returned only after ensure_file has succeeded.
  if (auto r = tools::ensure_file(model, settings.download_source(tools::Source::whisper_model)); !r)
    return std::move(r).take_error();
  return model;
}

}  // namespace indexer::media::ffmpeg
