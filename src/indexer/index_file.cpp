// Indexing one queued path, and the re-indexing operations built on it (methods of IndexerHandle).
#include "indexer/worker.h"

#include "indexer/chunker.h"
#include "indexer/embedder.h"
#include "indexer/file_kind.h"
#include "indexer/media/tools.h"
#include "indexer/note_record.h"
#include "indexer/parsers/text.h"
#include "indexer/processed.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/uuid.h"

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;

namespace indexer::worker {

namespace {

constexpr const char* kNeedVideoTools = "Install Video & audio in Features to transcribe this file, then reindex.";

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
// a recording that fails too is named in the answer.
util::Error marked_failed(db::Database& db, const std::string& id, std::string message) {
  if (auto marked = db.mark_file_error(id, message); !marked) {
    message += " (and the failure could not be recorded: " + marked.error() + ")";
  }
  return util::err(std::move(message));
}

// A row that cannot be dropped stays in the list: said in the log, true when it went.
bool drop_row(db::Database& db, const db::VaultFile& row) {
  return util::log::warn_if_failed("indexer", "could not drop the row of " + row.name, db.delete_file(row.id));
}

}  // namespace

// One file is indexed against one database: the handle taken here serves every step, so an account
// switch part-way cannot put one account's document into another account's database.
util::Status IndexerHandle::index_file(const fs::path& path) { return index_file_in(db(), path); }

util::Status IndexerHandle::index_plain_file(const fs::path& path) { return index_plain_in(db(), path); }

util::Error IndexerHandle::fail_path(const fs::path& path, const std::string& message) {
  return fail_in(db(), path, message);
}

util::Status IndexerHandle::reindex_by_id(const std::string& id) { return reindex_by_id_in(db(), id, true); }

util::Result<size_t> IndexerHandle::reindex_all() { return reindex_rows(db(), false); }

util::Result<size_t> IndexerHandle::reindex_errors() { return reindex_rows(db(), true); }

util::Status IndexerHandle::index_file_in(const db::DatabasePtr& db, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  if (processed::should_skip_path(path)) return {};
  const std::optional<fs::path> own = own_path_in(*db, path);
  if (!own || !same_components(*own, path)) {
    // Reached through a link: a link leading out of the roots is not read at all, and a file inside them is
    // indexed once, under its own path, never again under the link's.
    if (auto row = db->get_file_by_path(util::path_to_text(path)); row && *row) drop_row(*db, **row);
    if (own) enqueue_path(*own);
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
  if (file_kind::is_audio_video(known->kind) && !media::tools::video_ready(*tools_)) return fail_in(db, path, kNeedVideoTools);

  const std::optional<note_record::Stamp> stamp = note_record::stamp_of(path);
  const std::string made_with = note_record::ready_helpers(*tools_, known->kind);
  auto text = parsers::text::extract_text(*tools_, path);
  if (!text) return fail_in(db, path, text.error());

  std::optional<fs::path> note;
  if (in_watch_folder) {
    if (auto existing = existing_note_for(path)) {
      auto written = util::replace_file_atomically(*existing, processed::render_processed_markdown(path, *text));
      if (!written) return util::err("Could not write processed markdown: " + written.error());
      note = *existing;
    }
  }
  if (!note) {
    auto written = processed::write_processed_markdown(path, *text, in_watch_folder);
    if (!written) return std::move(written).take_error();
    note = *written;
  }

  if (in_watch_folder && stamp) note_record::remember(*db, path, *stamp, *note, made_with);

  if (auto row = db->get_file_by_path(util::path_to_text(path)); row && *row) drop_row(*db, **row);
  return index_plain_in(db, *note);
}

// The original's note stands as it is: only a note without its indexed row is indexed again.
util::Status IndexerHandle::keep_note_in(const db::DatabasePtr& db, const fs::path& original, const fs::path& note) {
  if (auto row = db->get_file_by_path(util::path_to_text(original)); row && *row) drop_row(*db, **row);
  auto row = db->get_file_by_path(util::path_to_text(note));
  if (row && *row && (*row)->status == db::FileStatus::Indexed) return {};
  return index_plain_in(db, note);
}

util::Status IndexerHandle::index_plain_in(const db::DatabasePtr& db, const fs::path& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  if (ec) return util::err(ec.message());
  auto existing = db->get_file_by_path(util::path_to_text(path));
  if (!existing) return std::move(existing).take_error();
  db::VaultFile row = build_row(path, *existing, static_cast<int64_t>(size));
  row.status = db::FileStatus::Processing;
  if (auto st = db->upsert_file(row); !st) return st;

  auto text = parsers::text::extract_text(*tools_, path);
  if (!text) return marked_failed(*db, row.id, text.error());
  auto chunks = chunker::semantic_chunk(*text);
  if (chunks.empty()) return marked_failed(*db, row.id, "No indexable text");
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
  if (embedder::Embedder::hash_fallbacks_on_this_thread() != fallbacks_before) note_hash_vectors(db);
  return stored;
}

util::Error IndexerHandle::fail_in(const db::DatabasePtr& db, const fs::path& path, const std::string& message) {
  auto existing = db->get_file_by_path(util::path_to_text(path));
  std::optional<db::VaultFile> found = existing ? *existing : std::nullopt;
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  db::VaultFile row = build_row(path, found, ec ? 0 : static_cast<int64_t>(size));
  row.status = db::FileStatus::Error;
  row.error_message = message;
  if (auto st = db->upsert_file(row); !st) return std::move(st).take_error();
  return marked_failed(*db, row.id, message);
}

util::Status IndexerHandle::reindex_by_id_in(const db::DatabasePtr& db, const std::string& id, bool re_extract) {
  auto found = db->get_file(id);
  if (!found) return std::move(found).take_error();
  if (!*found) return util::err("File not found");
  const db::VaultFile row = **found;
  const fs::path note = row.path;
  // Re-embedding needs only the document's own text: no helper runs for it, and a note the user edited
  // keeps the edit. (A rich file without a note yet is still extracted when the worker takes it.)
  if (!re_extract) {
    enqueue_path(note);
    return {};
  }

  // Only a companion note is re-extracted, and only from an original that no other note claims: a user's
  // own Markdown file beside an archived original of the same stem is queued as it is, never overwritten.
  std::optional<fs::path> original = processed::find_own_original_for_md(note);
  if (!original) {
    // A note beside an original in a watch folder: asked for, the original is extracted again even
    // though nothing changed (its record goes, so the worker does not take the note as current).
    if (auto source = db->note_original(util::path_to_text(note)); source && *source) {
      std::error_code ec;
      if (fs::is_regular_file(fs::path(**source), ec)) {
        // Kept, the record would have the worker take the old note as current and extract nothing.
        if (auto forgot = db->forget_note_source(**source); !forgot) return forgot;
        enqueue_path(fs::path(**source));
        return {};
      }
    }
    enqueue_path(note);
    return {};
  }
  auto text = parsers::text::extract_text(*tools_, *original);
  if (!text) return marked_failed(*db, id, text.error());
  fs::path folder = note.parent_path();
  if (folder.empty()) return util::err("Markdown has no parent folder");

  fs::path chosen = note;
  const std::string note_stem = util::is_valid_utf8(note.stem().native()) ? note.stem().native() : "";
  if (note_stem != processed::title_stem(*original)) {
    fs::path dest = processed::dest_markdown_path(folder, *original);
    if (!same_components(dest, note)) chosen = dest;
  }
  auto written = util::replace_file_atomically(chosen, processed::render_processed_markdown(*original, *text));
  if (!written) return util::err("Could not update processed markdown: " + written.error());
  if (!same_components(chosen, note)) {
    std::error_code ec;
    fs::remove(note, ec);
    drop_row(*db, row);
  }
  enqueue_path(chosen);
  return {};
}

util::Result<size_t> IndexerHandle::reindex_rows(const db::DatabasePtr& db, bool errors_only) {
  auto rows = db->list_files();
  if (!rows) return std::move(rows).take_error();
  size_t tried = 0;
  for (const auto& row : *rows) {
    if (row.status == db::FileStatus::Error || (!errors_only && row.status == db::FileStatus::Indexed)) {
      // Re-embedding everything (no errors_only) is no request to extract the originals again.
      util::log::warn_if_failed("indexer", "could not index " + row.name + " again",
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
  // An original kept in place has no row of its own, only the record of its note.
  util::log::warn_if_failed("indexer", "could not forget the note record of " + util::path_to_text(path),
                            db->forget_note_source(util::path_to_text(path)));
  auto row = db->get_file_by_path(util::path_to_text(path));
  if (!row || !*row) return;
  if (drop_row(*db, **row)) util::log::info("indexer", "dropped deleted file " + (*row)->name);
}

void IndexerHandle::note_folder_gone(const fs::path& folder) {
  auto db = this->db();
  if (still_there_in(*db, folder)) return;
  auto rows = db->all_files_unfiltered();
  if (!rows) return;
  for (const auto& row : *rows) {
    // By the text alone: resolved, a link to its own folder would hold every row of the root.
    if (!util::is_under_lexically(fs::path(row.path), folder)) continue;
    if (drop_row(*db, row)) util::log::info("indexer", "dropped deleted file " + row.name);
  }
}

}  // namespace indexer::worker
