// app: the window application's set-up (home folder, databases, session, indexer, device id, warm start,
// cloud sync, shared state) and the routing of "lirvex" links to their handler.
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace app {

// Builds the shared state and registers it in `app` (steps up to the state; tray, links and window follow in
// the desktop start). The only failure is the meta database: "open meta db: \"{error}\"".
util::Status setup_state(commands::AppHandle& app);

// Starts the link handler for each URL as a detached runtime task, in order.
void route_deep_links(commands::AppHandle& app, const std::vector<std::string>& urls);

// A "deep-link://new-url" payload: a JSON list of URL texts; anything else is ignored.
void route_new_url_payload(commands::AppHandle& app, std::string_view payload_json);

// The arguments of a command line that are links of `scheme` ("lirvex:..."), in order.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args, std::string_view scheme);

}  // namespace app
