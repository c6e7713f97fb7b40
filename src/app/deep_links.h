// app: "lirvex" links reaching the application (sign-in, imports, integrations): which ones a command line
// carries, and the handler each one goes to.
#pragma once

#include "commands/app_handle.h"

#include <string>
#include <string_view>
#include <vector>

namespace app {

// Handles one link; runs as a detached runtime task. Outcomes reach the page as events; other links are ignored.
void handle_deep_link(commands::AppHandle& app, const std::string& url);

// Starts the link handler for each URL as a detached runtime task, in order.
void route_deep_links(commands::AppHandle& app, const std::vector<std::string>& urls);

// A "deep-link://new-url" payload: a JSON list of URL texts; anything else is ignored.
void route_new_url_payload(commands::AppHandle& app, std::string_view payload_json);

// The arguments of a command line that are links of `scheme` ("lirvex:..."), in order.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args, std::string_view scheme);

}  // namespace app
