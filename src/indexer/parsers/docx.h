// indexer::parsers::docx: the text of a Word (.docx) document, as a statistics block and the full text.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace indexer::parsers::docx {

util::Result<std::string> extract_docx(const std::filesystem::path& path);

// The text runs of WordprocessingML: each run between tags ends a line, white space runs shrink to one space.
std::string xml_to_text(std::string_view xml);

}  // namespace indexer::parsers::docx
