// auth::callback: links of the "lirvex" scheme that reach the application (sign-in, imports, integrations).
#pragma once

#include "auth/supabase.h"
#include "util/result.h"

#include <string>

namespace commands {
struct AppHandle;
}

namespace auth::callback {

// Handles one link; runs as a detached runtime task. Outcomes reach the page as events; other links are ignored.
void handle_deep_link(commands::AppHandle& app, const std::string& url);

// Checks the state against the pending sign-in, exchanges the code at the service and answers the session.
util::Result<supabase::Session> exchange_code(supabase::SessionStore& store, const std::string& code,
                                              const std::string& state);

}  // namespace auth::callback
