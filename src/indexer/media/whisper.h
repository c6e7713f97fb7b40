// indexer::media::whisper: turns an audio or video file into the Markdown body of its companion note.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace indexer::media::whisper {

// The transcript document (what was said, file facts, visual journal), or an error text.
util::Result<std::string> transcribe_media(const std::filesystem::path& path);

}  // namespace indexer::media::whisper
