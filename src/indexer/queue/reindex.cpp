// Re-index requests: one file by its row, or every row (in error, or all of them) (methods of IndexerHandle).
#include "indexer/queue/worker.h"
#include "indexer/queue/index_steps.h"

#include "indexer/file_kind.h"
#include "indexer/media/tools.h"
#include "indexer/notes/note_record.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/text.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

namespace fs = std::filesystem;

namespace indexer::worker {

using namespace steps;

util::Status IndexerHandle::reindex_by_id(const std::string& id) { return reindex_by_id_in(db(), id, true); }

util::Result<size_t> IndexerHandle::reindex_all() { return reindex_rows(db(), false); }

util::Result<size_t> IndexerHandle::reindex_errors() { return reindex_rows(db(), true); }

util::Status IndexerHandle::reindex_by_id_in(const db::DatabasePtr& db, const std::string& id, bool re_extract) {
  auto found = db->get_file(id);
  if (!found) return std::move(found).take_error();
  if (!*found) return util::err("File not found", util::ErrorKind::not_found);
  const db::VaultFile row = **found;
  const fs::path note = row.path;
  // Re-embedding needs only the document's own text: no helper runs for it, and a note the user edited
  // keeps the edit. (A rich file without a note yet is still extracted when the worker takes it.)
  if (!re_extract) {
    enqueue_in(db, note);
    return {};
  }
  // Asked for, the document is indexed again even though nothing changed on disk.
  util::log::write_if_failed("indexer", "could not forget how " + row.name + " was indexed",
                             db->set_indexed_stamp(row.id, ""));

  // Only a companion note is re-extracted, and only from an original that no other note claims: a user's
  // own Markdown file beside an archived original of the same stem is queued as it is, never overwritten.
  std::optional<fs::path> original = processed::find_own_original_for_md(note);
  if (!original) {
    // A note beside an original in a watch folder: asked for, the original is extracted again even
    // though nothing changed (its record goes, so the worker does not take the note as current).
    if (auto source = db->note_original(util::path_to_text(note)); source && *source) {
      std::error_code ec;
      if (db->is_under_watch_root(fs::path(**source)) && fs::is_regular_file(fs::path(**source), ec)) {
        // Marked as to be made again: the worker then extracts it, and still knows whether the note was edited.
        auto record = db->note_source(**source);
        if (!record) return std::move(record).take_error();
        if (*record) {
          db::NoteSource redo = **record;
          redo.made_with += std::string(redo.made_with.empty() ? "" : ",") + note_record::kHelperFailed;
          if (auto marked = db->remember_note_source(redo); !marked) return marked;
        }
        enqueue_in(db, fs::path(**source));
        return {};
      }
    }
    enqueue_in(db, note);
    return {};
  }
  const std::optional<note_record::Stamp> original_stamp = note_record::stamp_of(*original);
  const file_kind::FileKind* original_kind = file_kind::of_path(*original);
  std::string made_with = original_kind ? note_record::ready_helpers(*tools_, original_kind->kind) : "";
  const uint64_t failures_before = media::tools::helper_failures_on_this_thread();
  auto text = parsers::text::extract_text(*tools_, *original);
  if (!text) return marked_failed(*db, id, std::move(text).take_error());
  if (media::tools::helper_failures_on_this_thread() != failures_before)
    made_with += std::string(made_with.empty() ? "" : ",") + note_record::kHelperFailed;
  fs::path folder = note.parent_path();
  if (folder.empty()) return util::err("Markdown has no parent folder");
  const std::string rendered = processed::render_processed_markdown(*original, *text);
  auto remember = [&](const fs::path& written) {
    if (original_stamp) note_record::remember(*db, *original, *original_stamp, written, made_with);
  };

  // Only a note known to be as it was written is replaced: one the user edited (or one written before notes
  // were recorded) stays, and the fresh extraction is written beside it; both are indexed.
  // The record that names this note, whatever the archived original is called by now.
  std::optional<db::NoteSource> record;
  if (auto source = db->note_original(util::path_to_text(note)); source && *source) {
    if (auto found = db->note_source(**source); found && *found) record = **found;
  }
  const bool as_written = record && note_record::note_as_written(*record);
  if (record && record->original_path != util::path_to_text(*original))
    util::log::write_if_failed("indexer", "could not forget the note record of " + record->original_path,
                               db->forget_note_source(record->original_path));
  if (!as_written) {
    if (read_note(note) == rendered) {
      remember(note);
      enqueue_in(db, note);
      return {};
    }
    auto fresh = create_note([&] { return note_record::fresh_note_path(folder, *original); }, rendered);
    if (!fresh) return util::err("Could not update processed markdown: " + fresh.error(), fresh.error_kind());
    util::log::write("indexer", "kept the edited note " + row.name + "; the new extraction is in " +
                                    util::path_to_text(fresh->filename()));
    remember(*fresh);
    enqueue_in(db, note);
    enqueue_in(db, *fresh);
    return {};
  }

  fs::path chosen = note;
  const std::string note_stem = util::is_valid_utf8(note.stem().native()) ? note.stem().native() : "";
  if (note_stem != processed::title_stem(*original)) {
    fs::path dest = processed::dest_markdown_path(folder, *original);
    if (!same_components(dest, note)) chosen = dest;
  }
  auto written = util::replace_file_atomically(chosen, rendered);
  if (!written) return util::err("Could not update processed markdown: " + written.error(), written.error_kind());
  if (!same_components(chosen, note)) {
    std::error_code ec;
    fs::remove(note, ec);
    drop_row(*db, row);
  }
  remember(chosen);
  enqueue_in(db, chosen);
  return {};
}

util::Result<size_t> IndexerHandle::reindex_rows(const db::DatabasePtr& db, bool errors_only) {
  auto rows = db->list_files();
  if (!rows) return std::move(rows).take_error();
  size_t tried = 0;
  for (const auto& row : *rows) {
    if (row.status == db::FileStatus::Error || (!errors_only && row.status == db::FileStatus::Indexed)) {
      // Re-embedding everything (no errors_only) is no request to extract the originals again.
      util::log::write_if_failed("indexer", "could not index " + row.name + " again",
                                 reindex_by_id_in(db, row.id, errors_only));
      ++tried;
    }
  }
  return tried;
}

}  // namespace indexer::worker
