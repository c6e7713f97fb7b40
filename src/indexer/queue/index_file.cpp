// Indexing one queued path, and the re-indexing operations built on it (methods of IndexerHandle).
#include "indexer/queue/worker.h"
#include "util/system_error.h"

#include "indexer/queue/chunker.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/file_kind.h"
#include "indexer/media/tools.h"
#include "indexer/notes/note_record.h"
#include "indexer/parsers/text.h"
#include "indexer/parsers/file_read.h"
#include "indexer/notes/processed.h"
#include "account/home.h"
#include "util/atomic_file.h"
#include "util/folder_walk.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/uuid.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace indexer::worker {

namespace {

constexpr const char* kNeedVideoTools =
    "Install Video & audio in Features to transcribe this file, then use Reindex errors on the Upload screen.";
// Names the helpers a failed attempt was made with, in the stamp of a row in error.
constexpr const char* kFailedLabel = "failed-with:";

int64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, secs.count());
}

std::string name_text(const fs::path& path) {
  const fs::path name = util::last_component(path);
  if (name.empty()) return "file";
  return util::path_to_text(name);
}

// The row written for a path, keeping the id and creation time of an existing row for the same path text.
db::VaultFile build_row(const fs::path& path, const std::optional<db::VaultFile>& existing, int64_t size) {
  db::VaultFile row;
  int64_t now = now_seconds();
  row.id = existing ? existing->id : util::uuid_v4();
  row.path = util::path_to_text(path);
  row.name = name_text(path);
  row.mime = parsers::text::mime_for_path(path);
  row.size_bytes = size;
  row.chunk_count = 0;
  row.updated_at = now;
  row.created_at = existing ? existing->created_at : now;
  return row;
}

// A note already written beside an original that stays in place (watch folders): same folder, named
// after the original's title stem, and its header names this very file.
std::optional<fs::path> existing_note_for(const fs::path& original) {
  fs::path folder = original.parent_path();
  if (folder.empty()) return std::nullopt;
  const std::string stem = processed::title_stem(original);
  const std::string file_name = name_text(original);
  const std::string kind = processed::kind_label(original);
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().native();
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0 || name.rfind(stem, 0) != 0) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    auto header = processed::read_note_header(p);
    if (header && header->source_name == file_name && header->kind == kind) found.push_back(p);
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() != b.native().size() ? a.native().size() < b.native().size() : a < b;
  });
  return found.front();
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return util::path_components(a.native()) == util::path_components(b.native());
}

// The file's failure, recorded on its row (else the row keeps saying "processing", with the chunks of before);
// a recording that fails too is named in the answer, and its kind (a busy or full database) is what the worker
// acts on, as the row still does not say what happened.
util::Error marked_failed(db::Database& db, const std::string& id, util::Error failure) {
  if (auto marked = db.mark_file_error(id, failure.message); !marked) {
    failure.message += " (and the failure could not be recorded: " + marked.error() + ")";
    if (failure.kind == util::ErrorKind::other) failure.kind = marked.error_kind();
  }
  return failure;
}

// A row that cannot be dropped stays in the list: said in the log, true when it went.
bool drop_row(db::Database& db, const db::VaultFile& row) {
  return util::log::write_if_failed("indexer", "could not drop the row of " + row.name, db.delete_file(row.id));
}

void drop_row_of(db::Database& db, const fs::path& path) {
  if (auto row = db.get_file_by_path(util::path_to_text(path)); row && *row) drop_row(db, **row);
}

// Notes are read whole; a companion note is small next to this bound.
constexpr uint64_t kNoteReadLimit = 64ull * 1024 * 1024;

std::optional<std::string> read_note(const fs::path& note) {
  auto text = parsers::read_file_limited(note, kNoteReadLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Writes a new file that replaces nothing, choosing the name again while the chosen one is taken.
util::Result<fs::path> create_note(const std::function<fs::path()>& choose, const std::string& text) {
  int error = EEXIST;
  fs::path note;
  for (int attempt = 0; attempt < 32 && error == EEXIST; ++attempt) {
    note = choose();
    error = util::create_file_atomically(note, text);
  }
  if (error != 0) return util::errno_err(error, "Could not write processed markdown: ");
  return note;
}

// Where a fresh extraction goes when the original's note was edited by the user, who keeps that note as it is:
// beside it, under a name that says what it is.
fs::path fresh_note_path(const fs::path& folder, const fs::path& original) {
  return account::unique_dest_path(folder, processed::title_stem(original) + " (new extraction).md");
}

// The header of the note an original had, taken off so that the body can stand under another original's name.
std::optional<std::string> note_body(const std::string& text, const fs::path& original) {
  const std::string header = processed::render_processed_markdown(original, "");
  if (text.compare(0, header.size(), header) != 0) return std::nullopt;
  return text.substr(header.size());
}

// A user's own file is chunked whole. A note the application wrote loses the lines that only hold figures and
// layout; once the user edited it, only those lines it was written with go, and whatever the user added stays.
std::vector<chunker::TextChunk> chunks_of(db::Database& db, const fs::path& path, std::string_view text) {
  if (!processed::is_companion_note(path)) return chunker::chunk_whole(text);
  if (auto original = db.note_original(util::path_to_text(path)); original && *original) {
    if (auto record = db.note_source(**original); record && *record && !note_record::note_as_written(**record)) {
      // A record kept before the note's own lines were: what the user added cannot be told apart.
      if (!(*record)->written_noise) return chunker::chunk_whole(text);
      return chunker::chunk_edited_note(text, *(*record)->written_noise);
    }
  }
  return chunker::semantic_chunk(text);
}

}  // namespace

// One file is indexed against one database: the handle taken here serves every step, so an account
// switch part-way cannot put one account's document into another account's database.
util::Status IndexerHandle::index_file(const fs::path& path) { return index_file_in(db(), path); }

util::Status IndexerHandle::index_plain_file(const fs::path& path) { return index_plain_in(db(), path); }

util::Error IndexerHandle::fail_path(const fs::path& path, const std::string& message) {
  return fail_in(db(), path, util::err(message));
}

util::Status IndexerHandle::reindex_by_id(const std::string& id) { return reindex_by_id_in(db(), id, true); }

util::Result<size_t> IndexerHandle::reindex_all() { return reindex_rows(db(), false); }

util::Result<size_t> IndexerHandle::reindex_errors() { return reindex_rows(db(), true); }

util::Status IndexerHandle::index_file_in(const db::DatabasePtr& db, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    // An original reported gone: its note goes too, or follows it to where it went.
    if (auto record = db->note_source(util::path_to_text(path)); record && *record) settle_gone_originals_in(db);
    return {};
  }
  if (processed::should_skip_path(path)) return {};
  const std::optional<fs::path> own = own_path_in(*db, path);
  if (!own || !same_components(*own, path)) {
    // Reached through a link: a link leading out of the roots is not read at all, and a file inside them is
    // indexed once, under its own path, never again under the link's.
    if (auto row = db->get_file_by_path(util::path_to_text(path)); row && *row) drop_row(*db, **row);
    if (own) enqueue_in(db, *own);
    return {};
  }
  const file_kind::FileKind* known = file_kind::of_path(path);
  if (!known || !file_kind::is_rich(known->kind)) return index_plain_in(db, path);

  // A file that stays in its watch folder is queued again on every start and every change: while its
  // note is current the helpers are not run again, and otherwise the note is rewritten in place instead
  // of gaining one more numbered copy each time.
  // Decided by the database this file is indexed into, for the note and the original alike.
  const bool in_watch_folder = db->is_under_watch_root(path);
  if (in_watch_folder) {
    if (auto current = note_record::current_note(*tools_, *db, path, known->kind)) return keep_note_in(db, path, *current);
  }
  if (file_kind::is_audio_video(known->kind) && !media::tools::video_ready(*tools_)) return fail_in(db, path, util::err(kNeedVideoTools));

  const std::optional<note_record::Stamp> stamp = note_record::stamp_of(path);
  std::string made_with = note_record::ready_helpers(*tools_, known->kind);
  // A file that could not be read (a damaged picture or clip) is tried again only once it or the helpers
  // ready for it changed, or the user asks: the failure is recorded with what it was met on.
  const std::string failed_stamp =
      stamp ? note_record::indexed_stamp(*stamp, std::string(kFailedLabel) + made_with) : std::string();
  if (stamp) {
    if (auto same = db->failed_as(util::path_to_text(path), failed_stamp); same && *same) return {};
  }
  const uint64_t failures_before = media::tools::helper_failures_on_this_thread();
  auto text = parsers::text::extract_text(*tools_, path);
  if (!text) {
    util::Error failure = fail_in(db, path, std::move(text).take_error());
    // A helper that hung or could not start says nothing about the file: tried again at the next start.
    if (stamp && media::tools::helper_failures_on_this_thread() == failures_before) {
      if (auto row = db->get_file_by_path(util::path_to_text(path)); row && *row)
        util::log::write_if_failed("indexer", "could not record how " + (*row)->name + " failed",
                                   db->set_indexed_stamp((*row)->id, failed_stamp));
    }
    return failure;
  }
  // Made without what a failed helper would have given: kept, and made again at the next start.
  if (media::tools::helper_failures_on_this_thread() != failures_before)
    made_with += std::string(made_with.empty() ? "" : ",") + note_record::kHelperFailed;

  fs::path note;
  if (in_watch_folder) {
    auto written = write_watched_note(*db, path, processed::render_processed_markdown(path, *text));
    if (!written) return std::move(written).take_error();
    note = *written;
    if (stamp) note_record::remember(*db, path, *stamp, note, made_with);
  } else {
    auto written = processed::write_processed_markdown(path, *text, false);
    if (!written) return std::move(written).take_error();
    note = *written;
    // Recorded under the archived original, so that a later re-extraction can tell an edited note.
    if (auto archived = processed::source_line_original(note)) {
      if (auto archived_stamp = note_record::stamp_of(*archived))
        note_record::remember(*db, *archived, *archived_stamp, note, made_with);
    }
  }

  drop_row_of(*db, path);
  return index_plain_in(db, note);
}

// The note of an original that stays in its watch folder. The recorded note, as it was written, is rewritten in
// place; a note the user edited is theirs and stays as it is, with the fresh extraction written beside it.
util::Result<fs::path> IndexerHandle::write_watched_note(db::Database& db, const fs::path& original,
                                                         const std::string& rendered) {
  std::optional<fs::path> edited;
  if (auto record = db.note_source(util::path_to_text(original)); record && *record) {
    const fs::path recorded = (*record)->note_path;
    if (note_record::note_as_written(**record)) {
      auto written = util::replace_file_atomically(recorded, rendered);
      if (!written) return util::err("Could not write processed markdown: " + written.error(), written.error_kind());
      return recorded;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(recorded, ec))) edited = recorded;
  } else if (auto existing = existing_note_for(original)) {
    // A note without a record: taken as it is when it says exactly what it would say now, else kept.
    if (read_note(*existing) == rendered) return *existing;
    edited = *existing;
  }
  if (!edited) {
    return create_note([&] { return processed::dest_markdown_path(original.parent_path(), original); }, rendered);
  }
  auto fresh = create_note([&] { return fresh_note_path(original.parent_path(), original); }, rendered);
  if (fresh)
    util::log::write("indexer", "kept the edited note " + util::path_to_text(edited->filename()) +
                                    "; the new extraction is in " + util::path_to_text(fresh->filename()));
  return fresh;
}

// The original's note stands as it is: only a note without its indexed row is indexed again.
util::Status IndexerHandle::keep_note_in(const db::DatabasePtr& db, const fs::path& original, const fs::path& note) {
  if (auto row = db->get_file_by_path(util::path_to_text(original)); row && *row) drop_row(*db, **row);
  auto row = db->get_file_by_path(util::path_to_text(note));
  if (row && *row && (*row)->status == db::FileStatus::Indexed) return {};
  return index_plain_in(db, note);
}

util::Status IndexerHandle::index_plain_in(const db::DatabasePtr& db, const fs::path& path) {
  // Taken before the file is read: a change while it is indexed leaves the row's stamp stale.
  const std::optional<note_record::Stamp> stamp = note_record::stamp_of(path);
  uint64_t size = stamp ? static_cast<uint64_t>(stamp->size) : 0;
  if (!stamp) {
    std::error_code ec;
    size = fs::file_size(path, ec);
    if (ec) return util::system_err(ec);
  }
  if (stamp) {
    // Unchanged since it was indexed, with vectors as good as this start would make: nothing to do.
    std::vector<std::string> as_indexed{note_record::indexed_stamp(*stamp, embedder::kEngineLabel)};
    if (embedder_->model() == nullptr) as_indexed.push_back(note_record::indexed_stamp(*stamp, kHashEngineLabel));
    if (auto same = db->is_indexed_as(util::path_to_text(path), as_indexed); same && *same) return {};
  }
  auto existing = db->get_file_by_path(util::path_to_text(path));
  if (!existing) return std::move(existing).take_error();
  db::VaultFile row = build_row(path, *existing, static_cast<int64_t>(size));
  row.status = db::FileStatus::Processing;
  if (auto st = db->upsert_file(row); !st) return st;

  auto text = parsers::text::extract_text(*tools_, path);
  if (!text) return marked_failed(*db, row.id, std::move(text).take_error());
  auto chunks = chunks_of(*db, path, *text);
  if (chunks.empty()) return marked_failed(*db, row.id, util::err("No indexable text"));
  std::vector<std::string> contents;
  std::vector<std::optional<std::string>> headings;
  contents.reserve(chunks.size());
  headings.reserve(chunks.size());
  for (auto& chunk : chunks) {
    contents.push_back(std::move(chunk.content));
    if (chunk.heading_path.empty()) {
      headings.emplace_back(std::nullopt);
    } else {
      std::string joined;
      for (size_t i = 0; i < chunk.heading_path.size(); ++i) joined += (i ? " > " : "") + chunk.heading_path[i];
      headings.emplace_back(std::move(joined));
    }
  }
  // Decided by what this very call produced: a model that failed part-way stores hash vectors too.
  const uint64_t fallbacks_before = embedder::Embedder::hash_fallbacks_on_this_thread();
  auto stored = db->store_chunk_embeddings(row.id, contents, headings);
  const bool hashed = embedder::Embedder::hash_fallbacks_on_this_thread() != fallbacks_before;
  if (hashed) note_hash_vectors(db);
  if (stored && stamp) {
    // Unrecorded, the file is only indexed once more at the next start.
    util::log::write_if_failed(
        "indexer", "could not record how " + row.name + " was indexed",
        db->set_indexed_stamp(row.id, note_record::indexed_stamp(*stamp, hashed ? kHashEngineLabel
                                                                                 : embedder::kEngineLabel)));
  }
  return stored;
}

util::Error IndexerHandle::fail_in(const db::DatabasePtr& db, const fs::path& path, util::Error failure) {
  auto existing = db->get_file_by_path(util::path_to_text(path));
  std::optional<db::VaultFile> found = existing ? *existing : std::nullopt;
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  db::VaultFile row = build_row(path, found, ec ? 0 : static_cast<int64_t>(size));
  row.status = db::FileStatus::Error;
  row.error_message = failure.message;
  if (auto st = db->upsert_file(row); !st) return std::move(st).take_error();
  return marked_failed(*db, row.id, std::move(failure));
}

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
    auto fresh = create_note([&] { return fresh_note_path(folder, *original); }, rendered);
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

// The row of a path stays while the path exists as its own path; a path that now leads through a link
// (or out of the roots) is as gone as a deleted one.
bool IndexerHandle::still_there_in(db::Database& db, const fs::path& path) {
  if (!metadata_readable(path)) return false;
  auto own = own_path_in(db, path);
  return own && same_components(*own, path);
}

void IndexerHandle::note_path_gone(const fs::path& path) {
  auto db = this->db();
  if (still_there_in(*db, path)) return;
  // An original kept in place has no row of its own, only the record of its note: the worker settles it,
  // once whatever it was renamed or moved to can be found.
  if (auto record = db->note_source(util::path_to_text(path)); record && *record) {
    enqueue_in(db, path);
    return;
  }
  auto row = db->get_file_by_path(util::path_to_text(path));
  if (!row || !*row) return;
  if (drop_row(*db, **row)) util::log::write("indexer", "dropped deleted file " + (*row)->name);
}

void IndexerHandle::note_folder_gone(const fs::path& folder) {
  auto db = this->db();
  if (still_there_in(*db, folder)) return;
  auto rows = db->all_files_unfiltered();
  if (!rows) return;
  for (const auto& row : *rows) {
    // By the text alone: resolved, a link to its own folder would hold every row of the root.
    if (!util::is_under_lexically(fs::path(row.path), folder)) continue;
    if (drop_row(*db, row)) util::log::write("indexer", "dropped deleted file " + row.name);
  }
  if (auto records = db->all_note_sources()) {
    for (const auto& record : *records)
      if (util::is_under_lexically(fs::path(record.original_path), folder)) enqueue_in(db, record.original_path);
  }
}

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
