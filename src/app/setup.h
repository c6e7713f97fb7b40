// app: the window application's set-up (home folder, databases, session, indexer, device id, warm start,
// cloud sync, shared state).
#pragma once

#include "commands/app_handle.h"
#include "indexer/text_embedding/embedder.h"
#include "util/result.h"

namespace app {

// Builds the shared state and registers it in `app` (steps up to the state; tray, links and window follow in
// the desktop start). `embedder` is the one the database was handed. The only failure is the meta
// database: "open meta db: \"{error}\"".
util::Status setup_state(commands::AppHandle& app, std::shared_ptr<indexer::embedder::Embedder> embedder);

}  // namespace app
