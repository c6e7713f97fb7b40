#include "indexer/parsers/docx.h"

#include "indexer/parsers/file_read.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <zip.h>

#include <memory>

namespace indexer::parsers::docx {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::string xml_to_text(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 2);
  bool in_tag = false;
  bool last_space = true;
  for (size_t i = 0; i < xml.size();) {
    const size_t start = i;
    const char32_t cp = util::next_code_point(xml, i);
    if (cp == '<') {
      in_tag = true;
    } else if (cp == '>') {
      in_tag = false;
      if (!last_space) out.push_back('\n');
      last_space = true;
    } else if (in_tag) {
      continue;
    } else if (util::is_white_space(cp)) {
      if (!last_space) out.push_back(' ');
      last_space = true;
    } else {
      out.append(xml.substr(start, i - start));
      last_space = false;
    }
  }
  return out;
}

util::Result<std::string> extract_docx(const std::filesystem::path& path) {
  auto fd = open_limited(path, kMaxDocumentFileBytes);
  if (!fd) return std::move(fd).take_error();

  int code = 0;
  // On success the archive owns the descriptor; on failure it is still ours.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd->get(), ZIP_RDONLY, &code));
  if (!archive) return util::err("Invalid DOCX: " + zip_code_text(code));
  fd->release();

  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen(archive.get(), "word/document.xml", 0));
  if (!entry) return util::err("DOCX missing word/document.xml");

  // A small archive may unpack to gigabytes; read the entry in blocks up to a fixed bound.
  std::string xml;
  char block[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(entry.get(), block, sizeof block);
    if (n < 0) return util::err(std::string("Could not read DOCX: ") + zip_file_strerror(entry.get()));
    if (n == 0) break;
    if (xml.size() + static_cast<size_t>(n) > kMaxDocxXmlBytes) {
      return util::err("Could not read DOCX: word/document.xml unpacks to more than " +
                       std::to_string(kMaxDocxXmlBytes >> 20) + " MiB");
    }
    xml.append(block, static_cast<size_t>(n));
  }
  if (!util::is_valid_utf8(xml)) return util::err("Could not read DOCX: stream did not contain valid UTF-8");

  const std::string text = xml_to_text(xml);
  if (util::trim(text).empty()) return util::err("No text found in Word document");
  return render_document_stats(text);
}

}  // namespace indexer::parsers::docx
