// indexer::note_record: whether the companion note of an original that stays in place (a watch folder) is
// still current, so that a start or a change event that finds the original unchanged runs no helper program.
#pragma once

#include "db/database.h"
#include "indexer/file_kind.h"
#include "indexer/media/tools.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace indexer::note_record {

// The optional helpers that notes of this kind are made with and that are ready now ("ocr,vision"; empty
// when the kind uses none).
std::string ready_helpers(const media::tools::Settings& tools, file_kind::Kind kind);

// An original's length and modification time (nanoseconds), taken before it is extracted so that a change
// during extraction leaves the note stale.
struct Stamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
};
std::optional<Stamp> stamp_of(const std::filesystem::path& path);

// The note recorded for the original when it is current: the original has the recorded length and time,
// the note is there with the content that was written, and no helper that was missing then is ready now.
std::optional<std::filesystem::path> current_note(const media::tools::Settings& tools, db::Database& db,
                                                  const std::filesystem::path& original, file_kind::Kind kind);

// Records what the note was just made from. A record that cannot be written only costs one more
// extraction later.
void remember(db::Database& db, const std::filesystem::path& original, const Stamp& stamp,
              const std::filesystem::path& note, const std::string& made_with);

}  // namespace indexer::note_record
