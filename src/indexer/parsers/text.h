// indexer::parsers::text: a file's text for the indexer, its media type and whether it may be added.
#pragma once

#include "indexer/media/tools.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace indexer::parsers::text {

// The text to chunk: text and code files as they are, PDF and Word documents as a statistics block and the
// full text, images, audio and video through media extraction (with these helper settings); or an error text
// for the file's row.
util::Result<std::string> extract_text(const media::tools::Settings& tools, const std::filesystem::path& path);

// The media type recorded on a file's row; absent when the path has no extension.
std::optional<std::string> mime_for_path(const std::filesystem::path& path);

// True for the extensions a file added to the vault may have.
bool is_indexable_path(const std::filesystem::path& path);

}  // namespace indexer::parsers::text
