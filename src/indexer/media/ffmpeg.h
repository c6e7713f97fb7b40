// indexer::media::ffmpeg: media facts from ffprobe's JSON, 16 kHz mono audio for speech
// recognition, still frames for the visual journal, and the English speech model on disk.
#pragma once

#include "indexer/media/tools.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace indexer::media::ffmpeg {

struct MediaProbe {
  std::optional<float> duration_secs;
  std::optional<uint32_t> bitrate_kbps;
  std::optional<std::string> video_codec;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<float> fps;
  std::optional<std::string> audio_codec;
};

// Facts it cannot find are absent; all are absent without ffprobe. Never read from ffmpeg's diagnostic text,
// which repeats the file's name and tags.
MediaProbe probe_media(const tools::Settings& settings, const std::filesystem::path& path);
// The facts in ffprobe's JSON answer to kProbeEntries.
MediaProbe parse_probe(const std::string& ffprobe_json);
inline constexpr const char* kProbeEntries =
    "format=duration,bit_rate:stream=codec_type,codec_name,width,height,avg_frame_rate";
util::Status extract_wav_16k_mono(const tools::Settings& settings, const std::filesystem::path& input,
                                  const std::filesystem::path& output);
util::Result<std::vector<std::filesystem::path>> extract_keyframes(const tools::Settings& settings,
                                                                   const std::filesystem::path& input,
                                                                   const std::filesystem::path& folder, uint32_t max);
util::Result<std::filesystem::path> ensure_whisper_model(const tools::Settings& settings);

}  // namespace indexer::media::ffmpeg
