// Bounded file reading and the document-statistics block shared by the text, PDF and Word parsers.
#pragma once

#include "util/result.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace indexer::parsers {

// Files read into memory are refused above these sizes, so one huge file cannot take the application down.
inline constexpr uint64_t kMaxTextFileBytes = 64ull << 20;       // text and code
inline constexpr uint64_t kMaxDocumentFileBytes = 256ull << 20;  // PDF and Word files
inline constexpr uint64_t kMaxDocxXmlBytes = 128ull << 20;       // unpacked word/document.xml

// Opens a regular file for reading and checks its size against `limit`; the system's error text otherwise.
util::Result<util::UniqueFd> open_limited(const std::filesystem::path& path, uint64_t limit);

// The file's bytes, read block by block; the system's error text, or a "too large" error above `limit`.
util::Result<std::string> read_file_limited(const std::filesystem::path& path, uint64_t limit);

// The error for a file or archive entry above its size limit (kind too_large).
util::Error too_large(uint64_t size, uint64_t limit);

// The system's text for an errno value.
std::string system_error_text(int errnum);

// "## Document stats" (characters, words, non-empty lines) followed by "## Full text" and the text.
std::string render_document_stats(std::string_view text);

}  // namespace indexer::parsers
