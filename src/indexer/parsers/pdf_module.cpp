// liblirvex_pdf.so: page texts through Poppler.
#include "indexer/parsers/pdf_module.h"
#include "util/build_identity.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace {

// Poppler reports through one process-wide callback, so one document is read at a time and the callback
// keeps the last message of that read; nothing reaches standard output. (No thread_local here: the leak
// checker of the sanitizer builds trips over the dynamic TLS of a dlopen-ed module.)
std::mutex g_read_mutex;
std::string g_last_poppler_error;

void remember_poppler_error(const std::string& message, void*) { g_last_poppler_error = message; }

void install_poppler_error_hook() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(remember_poppler_error, nullptr); });
}

indexer::parsers::pdf::PdfRead read_text(const char* data, size_t size, std::string* text, std::string* error) {
  using indexer::parsers::pdf::PdfRead;
  std::lock_guard lock(g_read_mutex);
  install_poppler_error_hook();
  g_last_poppler_error.clear();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
  if (!doc) {
    *error = g_last_poppler_error;
    return PdfRead::Unreadable;
  }
  if (doc->is_locked()) return PdfRead::Locked;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (!text->empty()) text->push_back('\n');
    text->append(utf8.data(), utf8.size());
  }
  return PdfRead::Ok;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* lirvex_pdf_entry_for_build(const char* build) {
  static const indexer::parsers::pdf::PdfEntry entry{read_text};
  return util::same_build(build) ? &entry : nullptr;
}
