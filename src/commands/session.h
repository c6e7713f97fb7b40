// commands: the session and sign-out bodies (get_session, logout) and the cloud-sync cancel.
#pragma once

#include "auth/supabase.h"
#include "commands/app_handle.h"
#include "util/result.h"

#include <cstddef>

namespace commands {

util::Result<auth::supabase::SessionInfo> get_session(AppHandle& app);
// Signs out, then points the workspace back at the meta database. Never fails.
util::Result<std::nullptr_t> logout(AppHandle& app);
util::Result<std::nullptr_t> cancel_cloud_sync(AppHandle& app);

}  // namespace commands
