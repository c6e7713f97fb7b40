// auth::supabase: the one signed-in session of this computer and the service's API base address.
// For now the store never holds a session (sign-in comes later): it answers as signed out.
#pragma once

#include "db/database.h"
#include "util/result.h"

#include <cstdint>
#include <memory>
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
};

// The get_session answer.
struct SessionInfo {
  std::optional<std::string> email;
  bool logged_in = false;
  std::optional<std::string> user_id;
};

// {"email":..,"logged_in":..,"user_id":..} in this order, absent values as null.
std::string to_json(const SessionInfo& info);

// The service's web-site origin, used when no address is configured.
inline constexpr const char* kDefaultApiBase = "https://lirvex.app";

// "LIRVEX_API_URL", else "VITE_LIRVEX_API_URL", else the default. Bearer tokens travel to this address, so a
// configured value is taken only as https, or as http to a loopback host (local testing).
std::string api_base_from_env();

class SessionStore;
using SessionStorePtr = std::shared_ptr<SessionStore>;

class SessionStore {
 public:
  // Never fails; reads the pending sign-in state and fixes the API base.
  static SessionStorePtr create(db::DatabasePtr meta_db);

  std::optional<std::string> user_id() const;
  std::optional<std::string> email() const;
  SessionInfo info() const;
  // Holds a signed-in session (kept in memory until sign-in storage exists) and records its account as
  // "active_user_id" when it names one.
  void set_session(Session session);
  // Signs out: forgets the session and the pending sign-in state, empties "active_user_id".
  void clear();
  // A valid access token, or the reason none can be had.
  util::Result<std::string> ensure_access_token();
  const std::string& api_base() const { return api_base_; }

 private:
  SessionStore(db::DatabasePtr meta_db, std::string api_base);

  mutable std::shared_mutex session_lock_;
  Session session_;
  mutable std::shared_mutex pending_lock_;
  std::optional<std::string> pending_auth_state_;
  db::DatabasePtr db_;
  std::string api_base_;
};

}  // namespace auth::supabase
