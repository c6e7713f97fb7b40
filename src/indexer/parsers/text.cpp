#include "indexer/parsers/text.h"

#include "indexer/media/ocr.h"
#include "indexer/media/whisper.h"
#include "indexer/parsers/docx.h"
#include "indexer/parsers/file_read.h"
#include "indexer/parsers/pdf.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace indexer::parsers::text {
namespace {

constexpr std::array<std::string_view, 28> kTextExtensions = {
    "c",  "h",   "md",  "ts",  "js",  "py",  "rs",  "go",   "sh",   "rb",   "kt",   "cs",   "txt",  "csv",
    "tsx", "jsx", "css", "xml", "yml", "sql", "cpp", "hpp", "json", "html", "yaml", "toml", "java", "swift"};
constexpr std::array<std::string_view, 5> kImageExtensions = {"png", "jpg", "gif", "jpeg", "webp"};
constexpr std::array<std::string_view, 9> kAudioVideoExtensions = {"mp4", "mov", "mkv", "m4v", "avi",
                                                                   "mp3", "wav", "m4a", "webm"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

util::Result<std::string> read_utf8_text(const std::filesystem::path& path) {
  auto bytes = read_file_limited(path, kMaxTextFileBytes);
  if (!bytes) return bytes;
  if (!util::is_valid_utf8(*bytes)) return util::err("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().native();
  if (ext.empty()) return std::nullopt;
  const std::string_view bare = std::string_view(ext).substr(1);
  if (!util::is_valid_utf8(bare)) return std::nullopt;
  return util::to_lower(bare);
}

namespace {

util::Result<std::string> extract_by_kind(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path).value_or("");
  if (listed(kTextExtensions, ext)) return read_utf8_text(path);
  if (ext == "pdf") return pdf::extract_pdf(path);
  if (listed(kImageExtensions, ext)) return media::ocr::extract_image_text(path);
  if (listed(kAudioVideoExtensions, ext)) return media::whisper::transcribe_media(path);
  if (ext == "docx") return docx::extract_docx(path);
  if (ext == "doc") return util::err("Legacy .doc is not supported locally. Save as .docx or PDF, then add again.");
  auto text = read_utf8_text(path);
  if (!text) {
    // A size refusal says more than a type guess.
    if (is_too_large_message(text.error())) return text;
    return util::err("Unsupported file type: " + ext);
  }
  return text;
}

}  // namespace

util::Result<std::string> extract_text(const std::filesystem::path& path) {
  auto text = extract_by_kind(path);
  // The database keeps text as C strings in places (the full-text index stops at a NUL): what is stored
  // and what is indexed are the same only without them.
  if (text) std::replace(text->begin(), text->end(), '\0', ' ');
  return text;
}

std::optional<std::string> mime_for_path(const std::filesystem::path& path) {
  const std::optional<std::string> ext = lower_extension(path);
  if (!ext) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == *ext) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_indexable_path(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path).value_or("");
  if (ext.empty()) return false;
  return listed(kTextExtensions, ext) || ext == "pdf" || listed(kImageExtensions, ext) ||
         listed(kAudioVideoExtensions, ext) || ext == "docx";
}

}  // namespace indexer::parsers::text
