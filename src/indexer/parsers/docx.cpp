/*
 * Turns a .docx file into indexable text by unpacking one entry, word/document.xml, and stripping
 * its markup. The file passes a size check when opened, the unpacked XML has its own cap, and the
 * bytes must be valid UTF-8 before xml_to_text sees them. What remains goes through
 * render_document_stats, so the result has the same layout as the PDF parser's.
 */
#include "indexer/parsers/docx.h"

#include "indexer/parsers/file_read.h"
#include "util/path_text.h"
#include "util/unicode_text.h"
#include "util/zip_archive.h"

namespace indexer::parsers::docx {

// "<w:t>Hi  there</w:t>" gives "Hi there" and a line break: last_space starts true, so the opening
// tag adds nothing.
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
      // A run that ends in white space gets no break, so the next run continues its line; adjacent
      // tags add no blank lines.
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

  auto read = util::zip::read_entry(std::move(*fd), "word/document.xml", kMaxDocxXmlBytes);
  if (!read) return util::err("Could not read DOCX: " + read.error());
  // The result above fails separately from this status, which tells apart the ways the archive
  // itself can disappoint.
  switch (read->status) {
    case util::zip::EntryRead::Ok:
      break;
    case util::zip::EntryRead::NotArchive:
      return util::err("Invalid DOCX: " + read->error);
    case util::zip::EntryRead::NoEntry:
      return util::err("DOCX missing word/document.xml");
    case util::zip::EntryRead::Unreadable:
      return util::err("Could not read DOCX: " + read->error);
    case util::zip::EntryRead::TooLarge:
      // A small archive may unpack to gigabytes.
      return util::err("Could not read DOCX: word/document.xml unpacks to more than " +
                           std::to_string(kMaxDocxXmlBytes >> 20) + " MiB",
                       util::ErrorKind::too_large);
  }
  const std::string& xml = read->content;
  if (!util::is_valid_utf8(xml)) return util::err("Could not read DOCX: stream did not contain valid UTF-8");

  const std::string text = xml_to_text(xml);
  // A document holding only tags or white space fails here instead of yielding empty statistics.
  if (util::trim(text).empty()) return util::err("No text found in Word document");
  return render_document_stats(text);
}

}  // namespace indexer::parsers::docx
