// Paths the watcher reports gone: their rows go, and an original kept in place is settled by the worker
// (methods of IndexerHandle).
#include "indexer/queue/worker.h"
#include "indexer/queue/index_steps.h"

#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"

namespace fs = std::filesystem;

namespace indexer::worker {

using namespace steps;

namespace {

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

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

}  // namespace indexer::worker
