// Test fixtures for text extraction: small PDF files written by hand and .docx archives written with libzip.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace extract_fixtures {

// A PDF whose pages each show the given lines of text in Helvetica.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages);

// A one-page PDF that only paints an image, as a scanner would produce.
std::string scan_pdf();

// Writes a ZIP archive with the given (entry name, content) pairs, deflated.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// WordprocessingML with one paragraph per text, each a single run.
std::string document_xml(const std::vector<std::string>& paragraphs);

}  // namespace extract_fixtures
