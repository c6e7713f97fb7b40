// auth::supabase: the one signed-in session of this computer, its token refresh at the auth provider, and
// the service's API base address.
#pragma once

#include "auth/service_settings.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace auth::supabase {

struct Session {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> email;
  std::optional<int64_t> expires_at;
  std::optional<std::string> user_id;

  bool operator==(const Session&) const = default;
};

// The get_session answer.
struct SessionInfo {
  std::optional<std::string> email;
  bool logged_in = false;
  std::optional<std::string> user_id;
  // The sign-in has ended ("needs_reauth" is "1" and no refresh token is left): only a new sign-in helps.
  bool session_ended = false;
};

// {"email":..,"logged_in":..,"user_id":..} in this order, absent values as null, then "session_ended":true only
// when the sign-in has ended.
std::string to_json(const SessionInfo& info);

// The service's web-site origin, used when no address is configured.
inline constexpr const char* kDefaultApiBase = settings::kApiBase;

inline constexpr const char* kSessionEnded = "Your session ended. Sign in again to use cloud.";
// Seconds of validity a handed-out token has left at least.
inline constexpr int64_t kValidityMargin = 90;

// "LIRVEX_API_URL", else "VITE_LIRVEX_API_URL", else the default. Bearer tokens travel to this address, so a
// configured value is taken only as https, or as http to a loopback host (local testing). Any other value, an
// empty one included, is refused with a text that names the setting and says why: a mistyped test address must
// not quietly send everything to the real service instead.
util::Result<std::string> api_base_from_env();
// The auth provider's base ("VITE_SUPABASE_URL", "SUPABASE_URL", built in) and public key
// ("VITE_SUPABASE_ANON_KEY", "SUPABASE_ANON_KEY", built in), read on every refresh.
std::string supabase_url();
// supabase_url() held to the rule of the service address (https, or http to a loopback host): a refresh token
// is never sent anywhere else. The refusal names the setting.
util::Result<std::string> auth_provider_base();
std::string supabase_anon_key();

// Seconds since the Unix epoch (0 before it).
int64_t now_seconds();

// Bounds of one refresh exchange, so a stalled provider cannot hold every later caller.
struct RefreshLimits {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;
};
RefreshLimits default_refresh_limits();

// The outcome of one refresh exchange.
struct RefreshOutcome {
  enum class Kind { fresh, ended, failed } kind = Kind::failed;
  Session session;      // fresh
  std::string failure;  // failed: the detail
};
RefreshOutcome refresh_supabase_session(const std::string& refresh_token, const RefreshLimits& limits);

class SessionStore;
using SessionStorePtr = std::shared_ptr<SessionStore>;

class SessionStore {
 public:
  // Never fails and never touches the network. Without a credential store the session is not persisted.
  static SessionStorePtr create(db::DatabasePtr meta_db,
                                std::shared_ptr<platform::CredentialStore> credentials = nullptr,
                                RefreshLimits limits = default_refresh_limits());

  std::optional<std::string> user_id() const;
  std::optional<std::string> email() const;
  SessionInfo info() const;
  Session session() const;
  // Persists the complete session, then installs it. Starts a new session generation. Installed also when it
  // could not be persisted: the error then says why it will not outlast this run.
  util::Status set_session(Session session);
  // Signs out. Starts a new session generation.
  void clear();
  // The sign-in has ended: drops the refresh token and records "needs_reauth".
  void mark_needs_reauth();

  std::optional<std::string> pending_auth_state() const;
  void set_pending_auth_state(std::string state);
  void clear_pending_auth_state();
  // "{api base}/auth/sign-in?desktop=1&state={state, percent-encoded}".
  std::string login_url(const std::string& state) const;

  // The stored token while it is valid for more than the margin.
  std::optional<std::string> unexpired_token() const;
  // A valid access token, refreshing it when needed, or the reason none can be had (kind session_ended when
  // only a new sign-in helps, network when the provider could not be reached, refused for a refused address).
  util::Result<std::string> ensure_access_token();
  // The same, handed out only while `user_id` is the signed-in account (none: a session without an id): work
  // begun for one account never carries another's token. Otherwise fails as an ended session.
  util::Result<std::string> ensure_access_token_for(const std::optional<std::string>& user_id);
  // Merges a fresh session into the stored one and stores it; answers the new token.
  util::Result<std::string> apply_refresh(Session fresh);

  // Empty while the configured address is refused (api_base_refused), so nothing can be sent to it.
  const std::string& api_base() const { return api_base_; }
  // Why the configured service address was refused; nothing while it is usable.
  const std::optional<std::string>& api_base_refused() const { return api_base_refused_; }

 private:
  SessionStore(db::DatabasePtr meta_db, std::shared_ptr<platform::CredentialStore> credentials,
               util::Result<std::string> api_base, RefreshLimits limits);
  uint64_t generation() const;
  // `bound`: the account the token must belong to; nullptr for any.
  util::Result<std::string> token(const std::optional<std::string>* bound);
  std::optional<std::string> unexpired_token(const std::optional<std::string>* bound) const;
  // Stores `next` unless the session generation moved on from `expected`; false when it did.
  bool store_if_current(const Session& next, uint64_t expected);
  bool mark_needs_reauth_if_current(uint64_t expected);
  util::Result<std::string> apply_refresh_if_current(Session fresh, uint64_t expected);
  util::Status persist(const Session& session);

  db::DatabasePtr db_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::string api_base_;
  std::optional<std::string> api_base_refused_;
  RefreshLimits limits_;

  mutable std::shared_mutex session_lock_;
  Session session_;
  uint64_t generation_ = 0;  // under session_lock_
  mutable std::shared_mutex pending_lock_;
  std::optional<std::string> pending_auth_state_;
  // One token refresh at a time.
  std::mutex refresh_lock_;
  // Orders the writers (store, settings, memory) so a late writer never undoes a sign-out or a new sign-in.
  std::mutex write_lock_;
};

}  // namespace auth::supabase
