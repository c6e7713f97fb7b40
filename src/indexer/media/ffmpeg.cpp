#include "indexer/media/ffmpeg.h"

#include "indexer/media/tools.h"
#include "util/path_text.h"
#include "util/ascii_case.h"
#include "util/log.h"
#include "util/text_pattern.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace fs = std::filesystem;

namespace indexer::media::ffmpeg {
namespace {

float read_float(const std::string& s) {
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  return end == s.c_str() || *end ? 0.0f : v;
}

std::optional<uint32_t> read_u32(const std::string& s) {
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

}  // namespace

MediaProbe parse_probe(const std::string& text) {
  // Compiled once; they match in linear time whatever the diagnostic text holds.
  static const util::TextPattern duration(R"(Duration:\s*(\d+):(\d+):(\d+(?:\.\d+)?))");
  static const util::TextPattern bitrate(R"(bitrate:\s*(\d+)\s*kb/s)");
  static const util::TextPattern video_fps(R"(Video:\s*([a-zA-Z0-9_]+).*?(\d{2,5})x(\d{2,5}).*?(\d+(?:\.\d+)?)\s*fps)");
  static const util::TextPattern video(R"(Video:\s*([a-zA-Z0-9_]+).*?(\d{2,5})x(\d{2,5}))");
  static const util::TextPattern audio(R"(Audio:\s*([a-zA-Z0-9_]+))");
  MediaProbe p;
  if (auto loaded = util::TextPattern::load(); !loaded) {
    util::log::warn("media", "the media details are unknown: " + loaded.error());
    return p;
  }
  std::vector<std::string> g;
  if (duration.find(text, &g)) p.duration_secs = read_float(g[0]) * 3600.0f + read_float(g[1]) * 60.0f + read_float(g[2]);
  if (bitrate.find(text, &g)) p.bitrate_kbps = read_u32(g[0]);
  if (video_fps.find(text, &g)) {
    p.video_codec = g[0];
    p.width = read_u32(g[1]);
    p.height = read_u32(g[2]);
    p.fps = read_float(g[3]);
  } else if (video.find(text, &g)) {
    p.video_codec = g[0];
    p.width = read_u32(g[1]);
    p.height = read_u32(g[2]);
  }
  if (audio.find(text, &g)) p.audio_codec = g[0];
  return p;
}

MediaProbe probe_media(const tools::Settings& settings, const fs::path& path) {
  auto program = tools::lookup_tool(settings, "ffmpeg", tools::kFfmpegCandidates);
  if (!program) return {};
  auto out = tools::run_helper(settings, tools::Helper::ffmpeg, {program->native(), "-hide_banner", "-i", text_of(path)});
  if (!out) return {};
  return parse_probe(util::lossy_utf8(out->err));
}

util::Status extract_wav_16k_mono(const tools::Settings& settings, const fs::path& input, const fs::path& output) {
  auto program = tools::find_ffmpeg(settings);
  if (!program) return std::move(program).take_error();
  std::error_code ec;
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
    if (out.error_kind() == util::ErrorKind::timed_out) return std::move(out).take_error();
    return util::err("Failed to run ffmpeg: " + out.error());
  }
  if (!out->success()) return util::err("ffmpeg could not extract audio from this media file");
  if (!fs::is_regular_file(output, ec)) return util::err("ffmpeg produced no audio output (file may have no audio track)");
  return {};
}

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
  for (; !ec && it != end; it.increment(ec)) {
    if (util::ascii_lower(it->path().extension().native()) == ".jpg") frames.push_back(it->path());
  }
  std::stable_sort(frames.begin(), frames.end());
  return frames;
}

util::Result<fs::path> ensure_whisper_model(const tools::Settings& settings) {
  auto models = tools::lirvex_models_dir();
  if (!models) return std::move(models).take_error();
  const fs::path model = *models / "ggml-base.en.bin";
  if (auto r = tools::ensure_file(model, settings.download_source(tools::Source::whisper_model)); !r)
    return std::move(r).take_error();
  return model;
}

}  // namespace indexer::media::ffmpeg
