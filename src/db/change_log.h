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

}  // namespace db::detail
