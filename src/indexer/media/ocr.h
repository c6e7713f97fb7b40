// indexer::media::ocr: turns an image into the Markdown body of its companion note.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace indexer::media::ocr {

// The image document (file facts, appearance, picture model, on-screen text), or an error text.
util::Result<std::string> extract_image_text(const std::filesystem::path& path);

}  // namespace indexer::media::ocr
