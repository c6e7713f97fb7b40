// indexer::processed: companion Markdown notes for rich files (PDF, Word, images, audio, video), the
// "_originals" archive beside them, and the path rules that keep files out of indexing.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace indexer::processed {

inline constexpr const char* kOriginalsFolder = "_originals";

// "pdf", "image", "video", "audio", "docx" or "file", by the path's extension.
std::string kind_label(const std::filesystem::path& path);

// The name a note is given after its original; hash-like names become "<kind>-<first 8 hex digits>".
std::string title_stem(const std::filesystem::path& path);

// The whole note: title, source file, kind and the extracted text as its body.
std::string render_processed_markdown(const std::filesystem::path& original, std::string_view text);

// A file name as it stands on one line of a note: control characters as "\xHH" (and a backslash that would read
// as such an escape as "\x5C"), so a name can neither break the header nor add lines to the document.
std::string name_on_one_line(std::string_view name);
// The name that such a line holds.
std::string name_from_line(std::string_view text);

// A free path in `folder` for a new note about `original` (nothing there, not even a dangling link).
std::filesystem::path dest_markdown_path(const std::filesystem::path& folder, const std::filesystem::path& original);

// Writes the note beside the original and, unless it lies in a watch folder (as the database being indexed
// into says), moves the original into "_originals" under a name no other file has. Returns the note's path.
// The note names the original as archived. `choose` gives the note's path (dest_markdown_path when empty),
// asked again while the one it gave is taken.
util::Result<std::filesystem::path> write_processed_markdown(const std::filesystem::path& original,
                                                             std::string_view text, bool in_watch_folder,
                                                             const std::function<std::filesystem::path()>& choose = {});

// The archived original of a note: the plain file name of its "Source file:" line, else the first archived
// file whose stem is the note's stem or starts with it and "-". Only regular files inside "_originals".
std::optional<std::filesystem::path> find_original_for_md(const std::filesystem::path& note);

// What a companion note's header (written by render_processed_markdown) says about its original.
struct NoteHeader {
  std::string source_name;  // the "Source file:" name: the original's file name, or its archived name
  std::string kind;         // the kind label, as kind_label gives it
};

// The header of a companion note; absent for any other file (or one that cannot be read as UTF-8).
std::optional<NoteHeader> read_note_header(const std::filesystem::path& note);

// True when the file starts with the header this module writes.
bool is_companion_note(const std::filesystem::path& note);

// The original that only this note stands for: the note must be a companion note, and an original found by
// stem alone must not be claimed by another companion note beside it. For callers that delete or overwrite.
std::optional<std::filesystem::path> find_own_original_for_md(const std::filesystem::path& note);

// The archived file that a companion note's "Source file:" line names (a single name inside "_originals"),
// and nothing else: no lookup by stem.
std::optional<std::filesystem::path> source_line_original(const std::filesystem::path& note);

// Removes the note's own archived original (find_own_original_for_md), ignoring errors.
void delete_original_sidecar(const std::filesystem::path& note);

// Hidden files, "thumbs.db", partial downloads, caption side files, downloader fragments and anything inside
// ".git", "node_modules" or "_originals".
bool should_skip_path(const std::filesystem::path& path);

// Per-format part files a video downloader leaves behind ("name.f137.mp4").
bool is_ytdlp_format_file(const std::filesystem::path& path);

// The captions a video import leaves for the transcription: "{stem}.captions.txt" beside the media file
// ("video" when the stem is not text).
std::filesystem::path captions_sidecar_path(const std::filesystem::path& media);

}  // namespace indexer::processed
