// indexer::media::ffmpeg: media facts from ffmpeg's diagnostic text, 16 kHz mono audio for speech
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

MediaProbe probe_media(const tools::Settings& settings, const std::filesystem::path& path);
// The facts found in ffmpeg's diagnostic text.
MediaProbe parse_probe(const std::string& diagnostics);
util::Status extract_wav_16k_mono(const tools::Settings& settings, const std::filesystem::path& input,
                                  const std::filesystem::path& output);
util::Result<std::vector<std::filesystem::path>> extract_keyframes(const tools::Settings& settings,
                                                                   const std::filesystem::path& input,
                                                                   const std::filesystem::path& folder, uint32_t max);
util::Result<std::filesystem::path> ensure_whisper_model(const tools::Settings& settings);

}  // namespace indexer::media::ffmpeg
