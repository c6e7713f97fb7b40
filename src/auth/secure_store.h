// auth::secure_store: the session's one persistent home, an item of the desktop's credential store
// (service = the application identifier, account "session", secret = the session's JSON).
#pragma once

#include "auth/supabase.h"
#include "platform/credential_store.h"
#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace auth::secure_store {

inline constexpr const char* kService = "app.lirvex.Lirvex";
inline constexpr const char* kAccount = "session";

// {"access_token","refresh_token","email","expires_at","user_id"} in this order, absent values as null.
std::string session_json(const supabase::Session& session);
// Exact keys, other keys ignored, null as absent; a repeated key, a wrong type or trailing text: nothing.
std::optional<supabase::Session> parse_session(std::string_view text);

// Nothing for a missing item, an unreachable store or an unreadable value.
std::optional<supabase::Session> load_session(platform::CredentialStore* store);
util::Status save_session(platform::CredentialStore* store, const supabase::Session& session);
// A missing item counts as success.
util::Status clear_session(platform::CredentialStore* store);

}  // namespace auth::secure_store
