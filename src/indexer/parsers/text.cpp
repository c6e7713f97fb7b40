/*
 * Turns a file into plain text for the indexer by choosing a reader from its extension. Text, code
 * and markdown are read directly, while PDF, Word, image, audio and video files go to their own
 * extractors. An extension the kind table does not know is still tried as text. Whichever reader
 * ran, its text passes through one last step that replaces NUL bytes, and an error is returned as
 * it is.
 */
#include "indexer/parsers/text.h"

#include "indexer/file_kind.h"
#include "indexer/media/ocr.h"
#include "indexer/media/whisper.h"
#include "indexer/parsers/docx.h"
#include "indexer/parsers/file_read.h"
#include "indexer/parsers/pdf.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <algorithm>

namespace indexer::parsers::text {
namespace {

util::Result<std::string> read_utf8_text(const std::filesystem::path& path) {
  auto bytes = read_file_limited(path, kMaxTextFileBytes);
  if (!bytes) return bytes;
  if (!util::is_valid_utf8(*bytes)) return util::err("stream did not contain valid UTF-8");
  return bytes;
}

util::Result<std::string> extract_by_kind(const media::tools::Settings& tools, const std::filesystem::path& path) {
  using file_kind::Kind;
  const std::string ext = file_kind::lower_extension(path).value_or("");
  if (const file_kind::FileKind* known = file_kind::find(ext)) {
    switch (known->kind) {
      case Kind::plain_text:
      case Kind::code:
      case Kind::markdown: return read_utf8_text(path);
      case Kind::pdf: return pdf::extract_pdf(path);
      case Kind::word: return docx::extract_docx(path);
      case Kind::image: return media::ocr::extract_image_text(tools, path);
      case Kind::audio:
      case Kind::video: return media::whisper::transcribe_media(tools, path);
    }
  }
  // Tested before the text attempt, so that this advice takes the place of the general unsupported
  // message below.
  if (ext == "doc") return util::err("Legacy .doc is not supported locally. Save as .docx or PDF, then add again.");
  // An unknown or missing extension is no refusal in itself: if the bytes are valid UTF-8 within
  // the size limit, they are returned as text.
  auto text = read_utf8_text(path);
  if (!text) {
    // A size refusal says more than a type guess.
    if (text.error_kind() == util::ErrorKind::too_large) return text;
    return util::err("Unsupported file type: " + ext);
  }
  return text;
}

}  // namespace

util::Result<std::string> extract_text(const media::tools::Settings& tools, const std::filesystem::path& path) {
  auto text = extract_by_kind(tools, path);
  // The database keeps text as C strings in places (the full-text index stops at a NUL): what is stored
  // and what is indexed are the same only without them.
  if (text) std::replace(text->begin(), text->end(), '\0', ' ');
  return text;
}

std::optional<std::string> mime_for_path(const std::filesystem::path& path) {
  const std::optional<std::string> ext = file_kind::lower_extension(path);
  if (!ext) return std::nullopt;
  const file_kind::FileKind* known = file_kind::find(*ext);
  // A known kind without a media type gets the same generic answer as an unknown extension.
  if (!known || known->mime.empty()) return "application/octet-stream";
  return std::string(known->mime);
}

bool is_indexable_path(const std::filesystem::path& path) { return file_kind::of_path(path) != nullptr; }

}  // namespace indexer::parsers::text
