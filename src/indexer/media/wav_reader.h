// indexer::media::speech: the WAV file the audio extraction writes, as samples.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <vector>

namespace indexer::media::speech {

// A 16 kHz mono 16-bit PCM WAV file (what the audio extraction writes) as samples in [-1, 1).
util::Result<std::vector<float>> read_wav(const std::filesystem::path& path);

}  // namespace indexer::media::speech
