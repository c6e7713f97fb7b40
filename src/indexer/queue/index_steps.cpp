#include "indexer/queue/index_steps.h"

#include "indexer/notes/processed.h"
#include "indexer/parsers/file_read.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/path_parts.h"
#include "util/path_text.h"
#include "util/system_error.h"

#include <cerrno>

namespace fs = std::filesystem;

namespace indexer::worker::steps {

namespace {

// Notes are read whole; a companion note is small next to this bound.
constexpr uint64_t kNoteReadLimit = 64ull * 1024 * 1024;

}  // namespace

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

}  // namespace indexer::worker::steps
