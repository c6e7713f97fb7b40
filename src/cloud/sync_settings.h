// cloud::sync internals shared by the backup and the pull: JSON kept in a settings value, and counts that stop
// at their largest value.
#pragma once

#include "db/database.h"
#include "util/json.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace cloud::sync::detail {

inline uint32_t add_saturating(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

// The setting parsed as JSON; nothing when it is missing, unreadable or not JSON.
inline std::optional<util::Json> stored_json(db::Database& db, const char* key) {
  auto stored = db.get_setting(key);
  if (!stored.ok() || !stored.value()) return std::nullopt;
  util::Json j;
  if (!util::json_parse(*stored.value(), j)) return std::nullopt;
  return j;
}

}  // namespace cloud::sync::detail
