// indexer::media::whisper: turns an audio or video file into the Markdown body of its companion note.
#pragma once

#include "indexer/media/tools.h"
#include "util/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace indexer::media::whisper {

// A transcription's work folder in the system temporary folder: "{prefix}XXXXXX".
inline constexpr std::string_view kWorkFolderPrefix = "lirvex-whisper-";

// The transcript document (what was said, file facts, visual journal), or an error text.
util::Result<std::string> transcribe_media(const tools::Settings& settings, const std::filesystem::path& path);

// "m:ss" below an hour, "h:mm:ss" from one hour; "0:00" for negative or non-finite values.
std::string format_clock(float seconds);

// The timed lines of an SRT-like speech text ("- **hh:mm:ss**: text").
std::string timed_lines(const std::string& speech);

}  // namespace indexer::media::whisper
