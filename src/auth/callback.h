// auth::callback: links of the "lirvex" scheme that reach the application (sign-in, imports, integrations).
#pragma once

#include <string>

namespace commands {
struct AppHandle;
}

namespace auth::callback {

// Handles one link; runs as a detached runtime task. Other schemes are ignored.
void handle_deep_link(commands::AppHandle& app, const std::string& url);

}  // namespace auth::callback
