#include "indexer/parsers/pdf.h"

#include "indexer/parsers/file_read.h"
#include "util/unicode_text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace indexer::parsers::pdf {
namespace {

// Poppler reports through one process-wide callback; it runs on the parsing thread, so each thread keeps
// the last message of its own parse and nothing reaches standard output.
thread_local std::string t_last_poppler_error;

void remember_poppler_error(const std::string& message, void*) { t_last_poppler_error = message; }

void install_poppler_error_hook() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(remember_poppler_error, nullptr); });
}

std::string extractor_error(std::string_view fallback) {
  std::string_view detail = util::trim(t_last_poppler_error);
  if (util::starts_with(detail, "error: ")) detail.remove_prefix(7);
  return detail.empty() ? std::string(fallback) : std::string(fallback) + ": " + std::string(detail);
}

}  // namespace

util::Result<std::string> extract_pdf(const std::filesystem::path& path) {
  auto data = read_file_limited(path, kMaxDocumentFileBytes);
  if (!data) return data;
  if (data->size() > static_cast<size_t>(INT_MAX)) return util::err(too_large_message(data->size(), INT_MAX));

  install_poppler_error_hook();
  t_last_poppler_error.clear();
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data->data(), static_cast<int>(data->size())));
  if (!doc) return util::err(extractor_error("Could not read PDF"));
  if (doc->is_locked()) return util::err("Could not read PDF: the document is password-protected");

  std::string raw;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (!raw.empty()) raw.push_back('\n');
    raw.append(utf8.data(), utf8.size());
  }

  std::string joined;
  for (std::string_view line : util::split_lines(raw)) {
    const std::string_view t = util::trim(line);
    if (t.empty()) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(t);
  }
  if (util::trim(joined).size() < 8) {
    return util::err(
        "No extractable text in this PDF (likely a scan / image-only). Install Image & scan OCR, export pages as "
        "images, and add those. Page-raster OCR is not in this desktop build yet.");
  }
  return render_document_stats(joined);
}

}  // namespace indexer::parsers::pdf
