// The PDF text module's one entry. Poppler and the libraries it pulls in (NSS, fonts, images) cost an MCP
// start several milliseconds, so they live in liblirvex_pdf.so, opened when the first PDF is read.
#pragma once

#include <cstddef>
#include <string>

namespace indexer::parsers::pdf {

enum class PdfRead : int { Ok = 0, Unreadable = 1, Locked = 2 };

// The text of every page, pages separated by a line feed; `error` gets Poppler's last message on failure.
using PdfTextEntry = PdfRead (*)(const char* data, size_t size, std::string* text, std::string* error);

// The module's table, handed only to a caller of its own build (util/private_module.h).
struct PdfEntry {
  PdfTextEntry read_text;
};

inline constexpr const char* kPdfModuleFile = "liblirvex_pdf.so";
inline constexpr const char* kPdfModuleEntry = "lirvex_pdf_entry_for_build";

}  // namespace indexer::parsers::pdf
