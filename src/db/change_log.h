// The small change log in the database that lets a process see which chunk and file rows others changed,
// and the database's identity that a shared copy of the vectors is checked against (db-internal).
#pragma once

#include "util/result.h"

#include <cstdint>

struct sqlite3;

namespace db::detail {

// The log keeps only its newest entries; a reader that fell further behind loads everything again.
inline constexpr int64_t kLogWindow = 16384;

// Installs the log and the identity; older databases get them at open.
util::Status install_change_log(sqlite3* conn);

// Adds what tells two databases with a shared past apart and the count of rows the copy holds: a
// migration step.
util::Status install_search_checks(sqlite3* conn);

// On every connection: its first write leaves a random mark in the log, so that a database whose history
// went another way from some point on is never taken for this one. Best effort: a connection that cannot
// have it writes without a mark.
void mark_session_writes(sqlite3* conn);

// The live rows a copy of the vectors holds: chunks with an embedding whose file id can join.
inline constexpr const char* kCopyRowsWhere = "embedding IS NOT NULL AND typeof(file_id) IN ('text', 'blob')";

}  // namespace db::detail
