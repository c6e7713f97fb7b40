// indexer::parsers::pdf: the text of a PDF document, as a statistics block and the full text.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace indexer::parsers::pdf {

util::Result<std::string> extract_pdf(const std::filesystem::path& path);

}  // namespace indexer::parsers::pdf
