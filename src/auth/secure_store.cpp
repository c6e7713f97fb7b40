/*
 * Converts a session to and from JSON text and keeps that text as one item of a credential store.
 * Saving goes through session_json and loading through parse_session, so a key or type changed in
 * one must be changed in the other. Reading is all or nothing: one bad member discards the whole
 * session. The store may be null, which loads as no session but makes saving and clearing fail.
 */
#include "auth/secure_store.h"

#include "auth/jwt.h"
#include "util/json.h"
#include "util/path_text.h"

#include <set>

namespace auth::secure_store {

namespace {

constexpr const char* kNoStore = "no credential store is available";

util::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

// Absent for a missing key or null; false for another type.
bool read_text(const util::Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string session_json(const supabase::Session& session) {
  util::OrderedJson j;
  j["access_token"] = optional_text(session.access_token);
  j["refresh_token"] = optional_text(session.refresh_token);
  j["email"] = optional_text(session.email);
  j["expires_at"] = session.expires_at ? util::OrderedJson(*session.expires_at) : util::OrderedJson(nullptr);
  j["user_id"] = optional_text(session.user_id);
  return util::json_dump(j);
}

std::optional<supabase::Session> parse_session(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  bool repeated = false;
  std::set<std::string> keys;
  // The JSON library accepts a repeated key silently, so keys are collected while it parses. Keys
  // of the outer object arrive at depth 1; those of nested objects lie deeper and may repeat.
  // Returning true keeps the value being parsed.
  util::Json::parser_callback_t watch_keys = [&](int depth, util::Json::parse_event_t event, util::Json& parsed) {
    if (event == util::Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // With exceptions off, a syntax error shows as a discarded value.
  util::Json object = util::Json::parse(text, watch_keys, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object() || repeated) return std::nullopt;
  supabase::Session s;
  if (!read_text(object, "access_token", s.access_token) || !read_text(object, "refresh_token", s.refresh_token) ||
      !read_text(object, "email", s.email) || !read_text(object, "user_id", s.user_id)) {
    return std::nullopt;
  }
  // Stricter than the sign-in exchange, which drops an unusable expiry and goes on: here a
  // fraction or a text refuses the session.
  if (auto it = object.find("expires_at"); it != object.end() && !it->is_null()) {
    s.expires_at = supabase::json_int64(*it);
    if (!s.expires_at) return std::nullopt;
  }
  return s;
}

std::optional<supabase::Session> load_session(platform::CredentialStore* store) {
  if (!store) return std::nullopt;
  auto secret = store->get(kService, kAccount);
  if (!secret.ok() || !secret.value()) return std::nullopt;
  return parse_session(*secret.value());
}

util::Status save_session(platform::CredentialStore* store, const supabase::Session& session) {
  // Reported as an error so that the caller learns the session will not outlast the process.
  if (!store) return util::err(kNoStore);
  return store->set(kService, kAccount, session_json(session));
}

util::Status clear_session(platform::CredentialStore* store) {
  if (!store) return util::err(kNoStore);
  return store->remove(kService, kAccount);
}

}  // namespace auth::secure_store
