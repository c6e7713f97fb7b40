// The full-text index of the chunks, kept in step with the chunks table by triggers (db-internal).
#pragma once

#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace db::detail {

// Installs the triggers once per database; a database from before them gets one full rebuild then.
util::Status keep_chunk_index_in_step(sqlite3* conn);

// The full-text match expression for a query: each white-space separated word as a quoted string,
// joined by OR.
std::string match_expression(std::string_view query);

// The limit times four, saturating at the engine's largest limit.
int64_t fetch_limit(size_t limit);

}  // namespace db::detail
