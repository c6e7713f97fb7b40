#include "auth/supabase.h"

#include "util/json.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace auth::supabase {

std::string to_json(const SessionInfo& info) {
  util::OrderedJson j;
  j["email"] = info.email ? util::OrderedJson(*info.email) : util::OrderedJson(nullptr);
  j["logged_in"] = info.logged_in;
  j["user_id"] = info.user_id ? util::OrderedJson(*info.user_id) : util::OrderedJson(nullptr);
  return util::json_dump(j);
}

namespace {

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// True for "https://host..." and for "http://" to a loopback host (with or without a port).
bool acceptable_base(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return url.size() > 8;
  if (url.rfind("http://", 0) != 0) return false;
  std::string rest = url.substr(7);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

}  // namespace

std::string api_base_from_env() {
  for (const char* name : {"LIRVEX_API_URL", "VITE_LIRVEX_API_URL"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    if (acceptable_base(value)) return value;
    std::fprintf(stderr, "[cloud] %s is not https (or http to this computer); using %s\n", name, kDefaultApiBase);
    return kDefaultApiBase;
  }
  return kDefaultApiBase;
}

SessionStore::SessionStore(db::DatabasePtr meta_db, std::string api_base)
    : db_(std::move(meta_db)), api_base_(std::move(api_base)) {}

SessionStorePtr SessionStore::create(db::DatabasePtr meta_db) {
  auto store = SessionStorePtr(new SessionStore(meta_db, api_base_from_env()));
  if (meta_db) {
    auto pending = meta_db->get_setting("desktop_auth_state");
    if (pending.ok() && pending.value() && !pending.value()->empty()) store->pending_auth_state_ = *pending.value();
  }
  return store;
}

std::optional<std::string> SessionStore::user_id() const {
  std::shared_lock lock(session_lock_);
  return session_.user_id;
}

std::optional<std::string> SessionStore::email() const {
  std::shared_lock lock(session_lock_);
  return session_.email;
}

SessionInfo SessionStore::info() const {
  std::shared_lock lock(session_lock_);
  return SessionInfo{session_.email, session_.access_token.has_value(), session_.user_id};
}

void SessionStore::set_session(Session session) {
  if (db_ && session.user_id) (void)db_->set_setting("active_user_id", *session.user_id);
  std::unique_lock lock(session_lock_);
  session_ = std::move(session);
}

void SessionStore::clear() {
  if (db_) {
    for (const char* key : {"session_json", "active_user_id", "needs_reauth"}) (void)db_->set_setting(key, "");
  }
  {
    std::unique_lock lock(session_lock_);
    session_ = Session{};
  }
  std::unique_lock lock(pending_lock_);
  pending_auth_state_.reset();
}

util::Result<std::string> SessionStore::ensure_access_token() {
  std::shared_lock lock(session_lock_);
  if (!session_.access_token) return util::err("Sign in first");
  return *session_.access_token;
}

}  // namespace auth::supabase
