// Originals in watch folders that left their recorded place: their notes follow them or go with them
// (methods of IndexerHandle).
#include "indexer/queue/worker.h"
#include "indexer/queue/index_steps.h"

#include "indexer/notes/note_record.h"
#include "indexer/notes/processed.h"
#include "util/atomic_file.h"
#include "util/folder_walk.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"

#include <algorithm>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace indexer::worker {

using namespace steps;

namespace {

// The header of the note an original had, taken off so that the body can stand under another original's name.
std::optional<std::string> note_body(const std::string& text, const fs::path& original) {
  const std::string header = processed::render_processed_markdown(original, "");
  if (text.compare(0, header.size(), header) != 0) return std::nullopt;
  return text.substr(header.size());
}

}  // namespace

// Originals in watch folders that are no longer where their record says. One that was renamed or moved inside
// the watch folders (found again by inode, length and modification time) takes its note along; one that is
// gone takes its note with it. A note the user edited is theirs: it stays where it is, indexed as it is.
void IndexerHandle::settle_gone_originals_in(const db::DatabasePtr& db) {
  auto records = db->all_note_sources();
  if (!records) {
    util::log::write("indexer", "could not read the note records: " + records.error());
    return;
  }
  // A watch folder that is not there as a whole (a drive not plugged in) has lost nothing yet.
  std::vector<fs::path> present_roots;
  for (const fs::path& root : db->watch_roots()) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) present_roots.push_back(root);
  }
  std::vector<db::NoteSource> gone;
  std::set<std::string> recorded;
  for (const auto& record : *records) {
    recorded.insert(record.original_path);
    const fs::path original = record.original_path;
    if (note_record::stamp_of(original)) continue;
    if (db->is_under_watch_root(original)) {
      const bool root_present = std::any_of(present_roots.begin(), present_roots.end(), [&](const fs::path& root) {
        return util::is_under_lexically(original, root);
      });
      if (root_present) gone.push_back(record);
    } else {
      // An archived original that went (its note was deleted with it, or the user removed it): nothing to keep.
      util::log::write_if_failed("indexer", "could not forget the note record of " + record.original_path,
                                 db->forget_note_source(record.original_path));
    }
  }
  if (gone.empty()) return;

  // One walk of the watch folders finds every original that moved.
  std::map<int64_t, std::vector<fs::path>> by_inode;
  for (const auto& record : gone)
    if (record.original_inode != 0) by_inode[record.original_inode];
  if (!by_inode.empty()) {
    for (const fs::path& root : present_roots) {
      util::walk_own_paths(root, [](const fs::path& p) { return processed::should_skip_path(p); },
                           [&](const fs::path& file) {
                             if (recorded.count(util::path_to_text(file))) return;
                             const auto stamp = note_record::stamp_of(file);
                             if (!stamp) return;
                             auto it = by_inode.find(stamp->inode);
                             if (it != by_inode.end()) it->second.push_back(file);
                           });
    }
  }

  for (const auto& record : gone) {
    std::optional<fs::path> moved_to;
    if (auto it = by_inode.find(record.original_inode); it != by_inode.end()) {
      for (const fs::path& candidate : it->second) {
        const auto stamp = note_record::stamp_of(candidate);
        if (stamp && stamp->size == record.original_size && stamp->mtime_ns == record.original_mtime_ns) {
          moved_to = candidate;
          break;
        }
      }
    }
    if (moved_to) {
      follow_original(*db, record, *moved_to);
    } else {
      drop_gone_original(*db, record);
    }
  }
}

void IndexerHandle::drop_gone_original(db::Database& db, const db::NoteSource& record) {
  const fs::path note = record.note_path;
  if (note_record::note_as_written(record)) {
    std::error_code ec;
    fs::remove(note, ec);
    if (!ec) {
      drop_row_of(db, note);
      util::log::write("indexer", "removed the note of deleted " + util::path_to_text(fs::path(record.original_path).filename()));
    }
  } else if (fs::exists(note)) {
    util::log::write("indexer", "kept the edited note " + util::path_to_text(note.filename()) + " of deleted " +
                                    util::path_to_text(fs::path(record.original_path).filename()));
  }
  drop_row_of(db, record.original_path);
  util::log::write_if_failed("indexer", "could not forget the note record of " + record.original_path,
                             db.forget_note_source(record.original_path));
}

void IndexerHandle::follow_original(db::Database& db, const db::NoteSource& record, const fs::path& moved_to) {
  const fs::path old_original = record.original_path;
  util::log::write_if_failed("indexer", "could not forget the note record of " + record.original_path,
                             db.forget_note_source(record.original_path));
  drop_row_of(db, old_original);
  // The note where it was, or where it went along with its folder.
  db::NoteSource found = record;
  if (!note_record::note_as_written(found)) {
    found.note_path = util::path_to_text(moved_to.parent_path() / fs::path(record.note_path).filename());
    if (!note_record::note_as_written(found)) {
      std::error_code ec;
      const auto stamp = note_record::stamp_of(moved_to);
      if (stamp && found.note_path != record.note_path && !fs::exists(fs::symlink_status(record.note_path, ec)) &&
          fs::is_regular_file(fs::path(found.note_path), ec)) {
        // Edited, and gone along with its original's folder: still that original's note, still the user's.
        found.original_path = util::path_to_text(moved_to);
        found.original_size = stamp->size;
        found.original_mtime_ns = stamp->mtime_ns;
        found.original_ctime_ns = stamp->ctime_ns;
        found.original_inode = stamp->inode;
        util::log::write_if_failed("indexer", "could not record the note of " + found.original_path,
                                   db.remember_note_source(found));
        enqueue_in(db, fs::path(found.note_path));
        return;
      }
      // Edited or deleted: the user's note stays as it is, and the original gets a note of its own.
      enqueue_in(db, moved_to);
      return;
    }
  }
  const fs::path note = found.note_path;
  const std::optional<std::string> text = read_note(note);
  const std::optional<std::string> body = text ? note_body(*text, old_original) : std::nullopt;
  if (!body) {
    enqueue_in(db, moved_to);
    return;
  }
  // The header names the original, and so does the file facts' first line.
  std::string moved_body = *body;
  const std::string old_name = "- Name: `" + util::path_to_text(old_original.filename()) + "`\n";
  if (const size_t at = moved_body.find(old_name); at != std::string::npos)
    moved_body.replace(at, old_name.size(), "- Name: `" + util::path_to_text(moved_to.filename()) + "`\n");
  const std::string moved_text = processed::render_processed_markdown(moved_to, "") + moved_body;

  fs::path target = note;
  const bool same_place = same_components(note.parent_path(), moved_to.parent_path()) &&
                          note.stem().native() == processed::title_stem(moved_to);
  if (same_place) {
    if (moved_text != *text) {
      if (auto written = util::replace_file_atomically(note, moved_text); !written) {
        util::log::write("indexer", "could not move the note of " + util::path_to_text(moved_to) + ": " + written.error());
        enqueue_in(db, moved_to);
        return;
      }
    }
  } else {
    auto created =
        create_note([&] { return processed::dest_markdown_path(moved_to.parent_path(), moved_to); }, moved_text);
    if (!created) {
      util::log::write("indexer", "could not move the note of " + util::path_to_text(moved_to) + ": " + created.error());
      enqueue_in(db, moved_to);
      return;
    }
    target = *created;
    std::error_code ec;
    fs::remove(note, ec);
    drop_row_of(db, note);
  }
  if (const auto stamp = note_record::stamp_of(moved_to)) note_record::remember(db, moved_to, *stamp, target, found.made_with);
  util::log::write("indexer", "the note of " + util::path_to_text(old_original.filename()) + " followed it to " +
                                  util::path_to_text(moved_to));
  enqueue_in(db, target);
}

}  // namespace indexer::worker
