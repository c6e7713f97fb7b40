// indexer::media::tools: where helper programs (ffmpeg, whisper-cli, tesseract, ...) are found, and the
// home-folder places for downloaded tools and models.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace indexer::media::tools {

// Fixed places tried after the home folder's "bin" and the search path.
extern const std::vector<std::filesystem::path> kFfmpegCandidates;
extern const std::vector<std::filesystem::path> kYtDlpCandidates;
extern const std::vector<std::filesystem::path> kWhisperCliCandidates;
extern const std::vector<std::filesystem::path> kWhisperCandidates;
extern const std::vector<std::filesystem::path> kTesseractCandidates;

// The home folder's "bin" and "models", created on every call.
util::Result<std::filesystem::path> lirvex_bin_dir();
util::Result<std::filesystem::path> lirvex_models_dir();

// First line of `which name`, trimmed; absent when it fails or prints nothing.
std::optional<std::filesystem::path> which(const std::string& name);

// "bin" (exact name, then the same name in other ASCII case), the search path, then the candidates.
std::optional<std::filesystem::path> lookup_tool(const std::string& name,
                                                 const std::vector<std::filesystem::path>& candidates);

util::Result<std::filesystem::path> find_ffmpeg();
util::Result<std::filesystem::path> find_whisper_cli();

// True when audio and video can be transcribed: ffmpeg and whisper-cli are found and the English speech
// model ("ggml-base.en.bin" in the models folder) is a file of more than 1,000,000 bytes.
bool video_ready();

}  // namespace indexer::media::tools
