/*
 * Decides whether a companion note still matches the original it was made from, by comparing files
 * on disk with database records. remember stores the original's stamp, the note's size and digest
 * and the helpers used; current_note later takes a new stamp and returns the note, or nothing when
 * a fresh extraction is due. The stamp given to remember must be taken before the extraction, or a
 * change meanwhile goes unnoticed. edited_by_user compares a note with its recorded digest, and
 * new_note_path relies on it to keep a user's edited note from being taken over.
 */
#include "indexer/notes/note_record.h"

#include "account/home.h"
#include "indexer/media/tools.h"
#include "indexer/notes/processed.h"
#include "indexer/media/vlm.h"
#include "indexer/parsers/file_read.h"
#include "indexer/queue/chunker.h"
#include "util/log.h"
#include "util/path_text.h"

#include <sys/stat.h>

#include <sstream>

namespace fs = std::filesystem;

namespace indexer::note_record {

namespace {

// Finding the program is not enough: it also has to answer a version call, so a broken install
// does not count as ready.
bool ocr_ready(const media::tools::Settings& tools) {
  auto tesseract = media::tools::find_tesseract(tools);
  return tesseract && media::tools::tool_answers(tools, *tesseract, {"--version"});
}

// Compares whole items between commas, so a name that is merely part of another does not match.
bool contains(const std::string& list, const std::string& item) {
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');)
    if (part == item) return true;
  return false;
}

}  // namespace

std::string ready_helpers(const media::tools::Settings& tools, file_kind::Kind kind) {
  // Audio needs nothing optional beyond the video tools, without which no note is written at all.
  if (kind != file_kind::Kind::image && kind != file_kind::Kind::video) return "";
  std::string out;
  if (ocr_ready(tools)) out += "ocr";
  if (media::vlm::vision_ready()) out += out.empty() ? "vision" : ",vision";
  return out;
}

std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st {};
  // stat follows links, so the stamp describes the file a link leads to. Folders and other special
  // files get none.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
               static_cast<int64_t>(st.st_ino)};
}

// The label and the rule version are part of the string, so a change of either makes the stamp
// differ even when the file is untouched.
std::string indexed_stamp(const Stamp& s, std::string_view vectors_label) {
  return std::to_string(s.size) + ":" + std::to_string(s.mtime_ns) + ":" + std::to_string(s.ctime_ns) + ":" +
         std::to_string(s.inode) + ":" + std::string(vectors_label) + ":" + chunker::kRuleVersion;
}

bool note_as_written(const db::NoteSource& source) {
  const fs::path note = source.note_path;
  const auto now = stamp_of(note);
  // The length is compared first, which spares hashing a note that plainly differs. Times are not
  // compared, so merely touching a note does not make it edited.
  if (!now || now->size != source.note_size) return false;
  return media::tools::sha256_file(note) == source.note_sha256;
}

bool edited_by_user(db::Database& db, const fs::path& original, const fs::path& note) {
  auto found = db.note_source(util::path_to_text(original));
  if (!found || !*found || (*found)->note_path != util::path_to_text(note)) return true;
  return !note_as_written(**found);
}

fs::path fresh_note_path(const fs::path& folder, const fs::path& original) {
  return account::unique_dest_path(folder, processed::title_stem(original) + " (new extraction).md");
}

fs::path new_note_path(db::Database& db, const fs::path& folder, const fs::path& original) {
  // Must be the same name that dest_markdown_path tries first; otherwise the check below would
  // look at the wrong note.
  const fs::path first = folder / (processed::title_stem(original) + ".md");
  const auto header = processed::read_note_header(first);
  if (header && header->source_name == util::path_to_text(original.filename())) {
    // Needs the earlier original to be found through the note's own source line, since the record
    // to compare with is stored under that original's path.
    if (auto earlier = processed::source_line_original(first); earlier && edited_by_user(db, *earlier, first))
      return fresh_note_path(folder, original);
  }
  return processed::dest_markdown_path(folder, original);
}

bool same_original(const db::NoteSource& source, const Stamp& now) {
  if (now.size != source.original_size || now.mtime_ns != source.original_mtime_ns) return false;
  // Records written before change times and inodes were kept compare by length and time alone.
  if (source.original_ctime_ns == 0 && source.original_inode == 0) return true;
  return now.ctime_ns == source.original_ctime_ns && now.inode == source.original_inode;
}

// The file and record checks come first because asking which helpers are ready may start programs.
std::optional<fs::path> current_note(const media::tools::Settings& tools, db::Database& db, const fs::path& original,
                                     file_kind::Kind kind) {
  auto found = db.note_source(util::path_to_text(original));
  if (!found || !*found) return std::nullopt;
  db::NoteSource source = **found;
  const auto now = stamp_of(original);
  if (!now || !same_original(source, *now)) return std::nullopt;
  if (contains(source.made_with, kHelperFailed)) return std::nullopt;
  // A note the user edited is still current: it is theirs now, and only a change of what it was made from
  // brings a fresh extraction (beside it).
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(source.note_path), ec)) return std::nullopt;
  std::istringstream ready(ready_helpers(tools, kind));
  // Only helpers gained since then matter: a note made with "ocr" is out of date once "ocr,vision"
  // is ready, while one made with both stays current after a helper is gone.
  for (std::string helper; std::getline(ready, helper, ',');)
    if (!contains(source.made_with, helper)) return std::nullopt;
  if (source.original_ctime_ns == 0 && source.original_inode == 0) {
    // An older record gains the change time and inode of the original it was made from.
    source.original_ctime_ns = now->ctime_ns;
    source.original_inode = now->inode;
    util::log::write_if_failed("indexer", "could not update the note record of " + source.original_path,
                               db.remember_note_source(source));
  }
  return fs::path(source.note_path);
}

void remember(db::Database& db, const fs::path& original, const Stamp& stamp, const fs::path& note,
              const std::string& made_with) {
  const auto note_stamp = stamp_of(note);
  const std::string digest = media::tools::sha256_file(note);
  // No record is written without both size and digest, as note_as_written compares exactly these.
  if (!note_stamp || digest.empty()) return;
  // Notes are small; one that cannot be read keeps no noise list, and if edited it is then indexed whole.
  constexpr uint64_t kNoteReadLimit = 64ull * 1024 * 1024;
  std::optional<std::string> noise;
  if (auto text = parsers::read_file_limited(note, kNoteReadLimit)) noise = chunker::written_noise(*text);
  // Filled by position, so the order must follow the fields of db::NoteSource.
  db::NoteSource source{util::path_to_text(original), stamp.size, stamp.mtime_ns, util::path_to_text(note),
                        note_stamp->size, digest, made_with, stamp.ctime_ns, stamp.inode, std::move(noise)};
  if (auto st = db.remember_note_source(source); !st)
    util::log::write("indexer", "could not record the note of " + source.original_path + ": " + st.error());
}

}  // namespace indexer::note_record
