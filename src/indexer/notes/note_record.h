// indexer::note_record: what a companion note was made from, so that a start or a change event that finds an
// original unchanged runs no helper program, and so that a note the user edited is never written over.
#pragma once

#include "db/database.h"
#include "indexer/file_kind.h"
#include "indexer/media/tools.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace indexer::note_record {

// Written into a record's helper list when a helper failed (timed out, could not start, was killed) while the
// note was made: such a note is never current, so the original is extracted again.
inline constexpr const char* kHelperFailed = "failed";

// The optional helpers that notes of this kind are made with and that are ready now ("ocr,vision"; empty
// when the kind uses none).
std::string ready_helpers(const media::tools::Settings& tools, file_kind::Kind kind);

// A file's length, modification and change times (nanoseconds) and inode, taken before it is read so that a
// change meanwhile leaves what was made from it stale. The change time and inode catch a copy that restores
// the length and modification time (`cp -p`, `rsync -a`, archives): nobody can set the change time.
struct Stamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t inode = 0;
};
std::optional<Stamp> stamp_of(const std::filesystem::path& path);

// What a file row records it was indexed from: the stamp, the label of the vectors its chunks got and the rule
// they were cut by.
std::string indexed_stamp(const Stamp& stamp, std::string_view vectors_label);

// True when the record's note is on disk with exactly the content that was written: not edited, not gone.
bool note_as_written(const db::NoteSource& source);

// True when `note`, the companion note made of `original` (archived or kept in place), is the user's: it no
// longer holds what was written, or nothing records what was written (an edit cannot be ruled out then).
// Every road that would remove or replace a note asks this first; an edited note stays as it is.
bool edited_by_user(db::Database& db, const std::filesystem::path& original, const std::filesystem::path& note);

// Where a fresh extraction of `original` goes when the user keeps its edited note: beside that note, under
// a name that says what it is.
std::filesystem::path fresh_note_path(const std::filesystem::path& folder, const std::filesystem::path& original);

// Where a new note about `original` goes in `folder`: as processed::dest_markdown_path says, unless the note
// that an earlier file of the same name left there is the user's; then at fresh_note_path.
std::filesystem::path new_note_path(db::Database& db, const std::filesystem::path& folder,
                                    const std::filesystem::path& original);

// True when the original on disk is the file the record was made from.
bool same_original(const db::NoteSource& source, const Stamp& now);

// The note recorded for the original when it is current: the original is unchanged, the note is there (edited
// or not), no helper failed while it was made, and no helper that was missing then is ready now.
std::optional<std::filesystem::path> current_note(const media::tools::Settings& tools, db::Database& db,
                                                  const std::filesystem::path& original, file_kind::Kind kind);

// Records what the note was just made from. A record that cannot be written only costs one more
// extraction later (and, for an edited note, a fresh one beside it instead of in its place).
void remember(db::Database& db, const std::filesystem::path& original, const Stamp& stamp,
              const std::filesystem::path& note, const std::string& made_with);

}  // namespace indexer::note_record
