/*
 * Runs a keyword or semantic search for the signed-in user; without a user id it answers an empty
 * list before touching the database.
 */
#include "commands/search.h"

#include <limits>

namespace commands {

util::Result<std::vector<db::SearchHit>> search_vault(AppHandle& app, std::string query, std::string mode,
                                                      uint64_t top_k) {
  if (!app.state->session->user_id()) return std::vector<db::SearchHit>();
  auto db = app.state->db();
  // Clamped, since a plain cast would wrap where size_t is narrower.
  const size_t limit = top_k > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                                   : static_cast<size_t>(top_k);
  if (mode == "keyword") return db->keyword_search(query, limit);
  return db->semantic_search(query, limit);
}

}  // namespace commands
