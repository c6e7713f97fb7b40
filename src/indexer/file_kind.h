// indexer::file_kind: the one table of the file types the vault knows (extension -> kind, media type, whether
// the add-files picker offers it). Parsers, the indexer, companion notes and the pickers all read it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace indexer::file_kind {

enum class Kind { plain_text, code, markdown, pdf, word, image, audio, video };

struct FileKind {
  std::string_view extension;  // lower case, without the dot
  Kind kind;
  std::string_view mime;  // empty: recorded as "application/octet-stream"
  bool in_picker;         // offered by the "Lirvex files" filter of the files picker
};

// Every listed extension is indexable; nothing else is.
std::span<const FileKind> table();

// The extension without its dot, in lower case; absent when there is none or it is not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// The table's row for a lower-case extension, or for a path's extension; nullptr when unlisted.
const FileKind* find(std::string_view extension);
const FileKind* of_path(const std::filesystem::path& path);

// Rich files are extracted into a companion note; the rest are read as text.
bool is_rich(Kind kind);
bool is_audio_video(Kind kind);

// The kind label of companion notes: "pdf", "image", "video", "audio", "docx"; "file" for text kinds.
std::string_view note_label(Kind kind);

// The "Lirvex files" filter's extensions, in the order the picker shows them.
std::vector<std::string> picker_extensions();

}  // namespace indexer::file_kind
