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

// The most distinct words of a query that reach the full-text index (README, "Limits").
inline constexpr size_t kMaxQueryTerms = 64;

// The full-text match expression for a query: each distinct white-space separated word, up to
// kMaxQueryTerms of them in query order, as a quoted string, joined by OR.
std::string match_expression(std::string_view query);

// The limit times four, saturating at the engine's largest limit.
int64_t fetch_limit(size_t limit);

}  // namespace db::detail
