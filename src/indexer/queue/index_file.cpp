// Indexing one queued path: a plain file, or a rich file through its companion note (methods of IndexerHandle).
#include "indexer/queue/worker.h"
#include "indexer/queue/index_steps.h"
#include "util/system_error.h"

#include "indexer/queue/chunker.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/file_kind.h"
#include "indexer/media/tools.h"
#include "indexer/notes/note_record.h"
#include "indexer/parsers/text.h"
#include "indexer/notes/processed.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/uuid.h"

#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;

namespace indexer::worker {

using namespace steps;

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
    if (!written) return fail_in(db, path, std::move(written).take_error());
    note = *written;
    if (stamp) note_record::remember(*db, path, *stamp, note, made_with);
  } else {
    auto written = processed::write_processed_markdown(
        path, *text, false, [&] { return note_record::new_note_path(*db, path.parent_path(), path); });
    if (!written) return fail_in(db, path, std::move(written).take_error());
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
    if (!note_record::edited_by_user(db, original, recorded)) {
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
  auto fresh = create_note([&] { return note_record::fresh_note_path(original.parent_path(), original); }, rendered);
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
  auto stored = db->store_chunk_embeddings(row.id, contents, headings);
  const bool hashed = stored && *stored;
  if (hashed) note_hash_vectors(db);
  if (stored && stamp) {
    // Unrecorded, the file is only indexed once more at the next start.
    util::log::write_if_failed(
        "indexer", "could not record how " + row.name + " was indexed",
        db->set_indexed_stamp(row.id, note_record::indexed_stamp(*stamp, hashed ? kHashEngineLabel
                                                                                 : embedder::kEngineLabel)));
  }
  if (!stored) return std::move(stored).take_error();
  return {};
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

}  // namespace indexer::worker
