// Steps that one file's indexing, re-index requests and the settling of moved originals share: rows marked
// failed or dropped, and notes read and created.
#pragma once

#include "db/database.h"
#include "util/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace indexer::worker::steps {

// Same path, component by component (no resolving).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The file's failure, recorded on its row; a recording that fails too is named in the answer, with its kind.
util::Error marked_failed(db::Database& db, const std::string& id, util::Error failure);

// Drops a row, said in the log when it cannot; true when it went.
bool drop_row(db::Database& db, const db::VaultFile& row);
void drop_row_of(db::Database& db, const std::filesystem::path& path);

// A note's whole text; absent when it cannot be read.
std::optional<std::string> read_note(const std::filesystem::path& note);

// Writes a new file that replaces nothing, choosing the name again while the chosen one is taken.
util::Result<std::filesystem::path> create_note(const std::function<std::filesystem::path()>& choose,
                                                const std::string& text);

}  // namespace indexer::worker::steps
