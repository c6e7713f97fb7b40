/*
 * Extracts a PDF's text by reading the whole file into memory and handing it to a separately
 * loaded module. The raw text is then tidied line by line, and a document with next to no text is
 * refused before the statistics block is rendered.
 */
#include "indexer/parsers/pdf.h"

#include "indexer/parsers/file_read.h"
#include "indexer/parsers/pdf_module.h"
#include "util/private_module.h"
#include "util/unicode_text.h"

#include <climits>
#include <mutex>

namespace indexer::parsers::pdf {
namespace {

// Opened on first use.
util::Result<PdfTextEntry> pdf_module() {
  auto entry = util::kept_module<PdfEntry>(kPdfModuleFile, kPdfModuleEntry, "the PDF reader");
  if (!entry) return util::err("Could not read PDF: " + entry.error());
  return (*entry)->read_text;
}

// "error: bad xref" becomes "Could not read PDF: bad xref"; a blank message leaves the fallback
// alone, without a dangling colon.
std::string extractor_error(std::string_view fallback, std::string_view message) {
  std::string_view detail = util::trim(message);
  if (util::starts_with(detail, "error: ")) detail.remove_prefix(7);
  return detail.empty() ? std::string(fallback) : std::string(fallback) + ": " + std::string(detail);
}

}  // namespace

util::Result<std::string> extract_pdf(const std::filesystem::path& path) {
  auto data = read_file_limited(path, kMaxDocumentFileBytes);
  if (!data) return data;
  // The module narrows the size to int for Poppler; this keeps that cast exact even if
  // kMaxDocumentFileBytes is raised past it.
  if (data->size() > static_cast<size_t>(INT_MAX)) return too_large(data->size(), INT_MAX);

  auto read_text = pdf_module();
  if (!read_text) return std::move(read_text).take_error();
  std::string raw, message;
  // Only Unreadable fills message; Locked leaves it empty and so has a fixed text.
  switch ((*read_text)(data->data(), data->size(), &raw, &message)) {
    case PdfRead::Ok:
      break;
    case PdfRead::Unreadable:
      return util::err(extractor_error("Could not read PDF", message));
    case PdfRead::Locked:
      return util::err("Could not read PDF: the document is password-protected");
  }

  std::string joined;
  for (std::string_view line : util::split_lines(raw)) {
    const std::string_view t = util::trim(line);
    // Dropping blank lines also removes the gaps left by empty pages.
    if (t.empty()) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(t);
  }
  // Counts bytes, line breaks included: a lone "Page 1" has 6 and is refused.
  if (util::trim(joined).size() < 8) {
    return util::err(
        "No extractable text in this PDF (likely a scan / image-only). Install Text in images in Features, export "
        "pages as images, and add those. Page-raster OCR is not in this desktop build yet.");
  }
  return render_document_stats(joined);
}

}  // namespace indexer::parsers::pdf
