// db::NoteSource: what a companion note was made from, kept beside the files table so that an original
// that stays where it is (a watch folder) is not extracted again while nothing it depends on has changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace db {

struct NoteSource {
  std::string original_path;  // the key: one note per original
  int64_t original_size = 0;
  int64_t original_mtime_ns = 0;
  std::string note_path;
  int64_t note_size = 0;
  std::string note_sha256;  // of the note as it was written; an edited note no longer matches
  std::string made_with;    // the optional helpers that were ready when it was written ("ocr,vision")
  // The original's change time and inode: a copy that restores size and modification time still differs here.
  // 0 in records written before they were kept.
  int64_t original_ctime_ns = 0;
  int64_t original_inode = 0;
  // The lines of the note as written that hold no content (chunker::written_noise); absent in records written
  // before they were kept.
  std::optional<std::string> written_noise;
};

}  // namespace db
