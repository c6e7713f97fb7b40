/*
 * Tells what kind of file a path names, going by its extension alone and never opening the file.
 * of_path takes the lower-cased extension and finds its row in one constant table; the other
 * functions list that table or sort the kinds into groups and labels. The table lasts as long as
 * the program, so the rows and views handed out stay valid.
 */
#include "indexer/file_kind.h"

#include "util/path_text.h"
#include "util/unicode_text.h"

#include <array>

namespace indexer::file_kind {
namespace {

constexpr std::string_view kWordMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// The picker's extensions come first, in the order it shows them.
constexpr std::array<FileKind, 44> kTable = {{
    {"pdf", Kind::pdf, "application/pdf", true},
    {"docx", Kind::word, kWordMime, true},
    {"md", Kind::markdown, "text/markdown", true},
    {"txt", Kind::plain_text, "text/plain", true},
    {"csv", Kind::plain_text, "", true},
    {"json", Kind::code, "", true},
    {"png", Kind::image, "image/png", true},
    {"jpg", Kind::image, "image/jpeg", true},
    {"jpeg", Kind::image, "image/jpeg", true},
    {"gif", Kind::image, "image/gif", true},
    {"webp", Kind::image, "image/webp", true},
    {"mp4", Kind::video, "video/mp4", true},
    {"mov", Kind::video, "video/quicktime", true},
    {"webm", Kind::video, "video/webm", true},
    {"mkv", Kind::video, "", true},
    {"mp3", Kind::audio, "audio/mpeg", true},
    {"wav", Kind::audio, "audio/wav", true},
    {"m4a", Kind::audio, "", true},
    {"m4v", Kind::video, "", false},
    {"avi", Kind::video, "", false},
    {"c", Kind::code, "", false},
    {"h", Kind::code, "", false},
    {"ts", Kind::code, "", false},
    {"js", Kind::code, "", false},
    {"py", Kind::code, "", false},
    {"rs", Kind::code, "", false},
    {"go", Kind::code, "", false},
    {"sh", Kind::code, "", false},
    {"rb", Kind::code, "", false},
    {"kt", Kind::code, "", false},
    {"cs", Kind::code, "", false},
    {"tsx", Kind::code, "", false},
    {"jsx", Kind::code, "", false},
    {"css", Kind::code, "", false},
    {"xml", Kind::code, "", false},
    {"yml", Kind::code, "", false},
    {"sql", Kind::code, "", false},
    {"cpp", Kind::code, "", false},
    {"hpp", Kind::code, "", false},
    {"html", Kind::code, "", false},
    {"yaml", Kind::code, "", false},
    {"toml", Kind::code, "", false},
    {"java", Kind::code, "", false},
    {"swift", Kind::code, "", false},
}};

}  // namespace

// The table's size is written out by hand. A row too many does not compile, but a size set too
// high would add blank rows that show up here and match an empty extension.
std::span<const FileKind> table() { return kTable; }

// Only the last extension counts: "a.tar.GZ" gives "gz". A name like ".profile" has none by the
// rules of std::filesystem, and one that is not valid UTF-8 gives nothing either. "name." gives an
// empty string, which no row matches.
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().native();
  if (ext.empty()) return std::nullopt;
  const std::string_view bare = std::string_view(ext).substr(1);
  if (!util::is_valid_utf8(bare)) return std::nullopt;
  return util::to_lower(bare);
}

// The comparison is exact, and rows are lower-case without a dot, so neither "PDF" nor ".pdf" is
// found; lower_extension gives the right form.
const FileKind* find(std::string_view extension) {
  for (const FileKind& row : kTable) {
    if (row.extension == extension) return &row;
  }
  return nullptr;
}

// Null means either no usable extension or an unknown one, so callers must test before reading the
// row.
const FileKind* of_path(const std::filesystem::path& path) {
  const std::optional<std::string> ext = lower_extension(path);
  return ext ? find(*ext) : nullptr;
}

// Works by exclusion, so a kind added later counts as rich unless it is named here.
bool is_rich(Kind kind) {
  return kind != Kind::plain_text && kind != Kind::code && kind != Kind::markdown;
}

bool is_audio_video(Kind kind) { return kind == Kind::audio || kind == Kind::video; }

std::string_view note_label(Kind kind) {
  switch (kind) {
    case Kind::pdf: return "pdf";
    case Kind::word: return "docx";
    case Kind::image: return "image";
    case Kind::audio: return "audio";
    case Kind::video: return "video";
    // These kinds are listed instead of using a default, which lets compilers warn about a kind
    // without a case. They share the label "file".
    case Kind::plain_text:
    case Kind::code:
    case Kind::markdown: break;
  }
  return "file";
}

// Keeps the table's order, "pdf" first and "m4a" last. Rows such as "avi" are recognised by find
// but not offered here.
std::vector<std::string> picker_extensions() {
  std::vector<std::string> out;
  for (const FileKind& row : kTable) {
    if (row.in_picker) out.emplace_back(row.extension);
  }
  return out;
}

}  // namespace indexer::file_kind
