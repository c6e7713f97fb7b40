// auth::callback: the code exchange behind a "lirvex://auth/callback" sign-in link.
#pragma once

#include "auth/supabase.h"
#include "util/result.h"

#include <string>

namespace auth::callback {

// Checks the state against the pending sign-in, exchanges the code at the service and answers the session.
util::Result<supabase::Session> exchange_code(supabase::SessionStore& store, const std::string& code,
                                              const std::string& state);

}  // namespace auth::callback
