// commands: the session bodies (get_session, start_login, logout) and the cloud-sync cancel.
#pragma once

#include "auth/supabase.h"
#include "commands/app_handle.h"
#include "util/result.h"

#include <cstddef>
#include <string>

namespace commands {

util::Result<auth::supabase::SessionInfo> get_session(AppHandle& app);
// Signs out, then points the workspace back at the meta database. Never fails.
util::Result<std::nullptr_t> logout(AppHandle& app);
util::Result<std::nullptr_t> cancel_cloud_sync(AppHandle& app);
// Remembers a fresh random sign-in state, then opens the service's sign-in page with it; answers the state.
util::Result<std::string> start_login(AppHandle& app);

}  // namespace commands
