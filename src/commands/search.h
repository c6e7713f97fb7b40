// commands: search_vault, the keyword or semantic search of the active vault.
#pragma once

#include "commands/app_handle.h"
#include "db/search_hit.h"
#include "util/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace commands {

// "keyword" (exactly) runs the keyword search; any other mode the semantic search. Signed out: no hits.
util::Result<std::vector<db::SearchHit>> search_vault(AppHandle& app, std::string query, std::string mode,
                                                      uint64_t top_k);

}  // namespace commands
