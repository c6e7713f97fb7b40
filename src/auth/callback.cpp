/*
 * Turns the code and state of a sign-in link into a session. A refused service address, or a state
 * other than the pending one, ends the attempt before any request is sent; after that the answer
 * must be a JSON object with a text access token. The session is only returned: storing it is left
 * to the caller.
 */
#include "auth/callback.h"

#include "auth/jwt.h"
#include "util/digest.h"
#include "util/http.h"
#include "util/json.h"
#include "util/unicode_text.h"

namespace auth::callback {

namespace {

bool same_state(const std::string& a, const std::string& b) {
  return util::digest::same_bytes(a, b);
}

// A member of another type counts as missing, so a null or a number under an optional key does not
// fail the sign-in.
std::optional<std::string> text_member(const util::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

util::Result<supabase::Session> exchange_code(supabase::SessionStore& store, const std::string& code,
                                              const std::string& state) {
  if (const auto& refused = store.api_base_refused()) return util::err(*refused);
  // An empty pending state is refused before the comparison, because an empty state in the link
  // would equal it.
  auto pending = store.pending_auth_state();
  if (!pending || pending->empty() || !same_state(*pending, state)) return util::err("Desktop state mismatch");

  util::http::ServiceClient client(store.api_base());
  auto answer = client.post_json("/api/auth/desktop/exchange", util::json_dump(util::Json{{"code", code}, {"state", state}}));
  if (!answer.ok()) return std::move(answer).take_error();
  if (!answer.value().success()) {
    return util::err("Auth exchange failed: " + std::string(util::first_chars(answer.value().body, 200)));
  }
  util::Json body;
  std::string error;
  if (!util::json_parse(answer.value().body, body, &error)) return util::err("error decoding response body: " + error);
  if (!body.is_object()) return util::err("Missing access_token");
  supabase::Session session;
  session.access_token = text_member(body, "access_token");
  if (!session.access_token) return util::err("Missing access_token");
  session.refresh_token = text_member(body, "refresh_token");
  session.email = text_member(body, "email");
  if (body.contains("expires_at")) session.expires_at = supabase::json_int64(body["expires_at"]);
  session.user_id = text_member(body, "user_id");
  // The account's database is named by its id: the token's subject stands in for a missing one.
  if (!session.user_id) session.user_id = supabase::jwt_sub(*session.access_token);
  // Cleared on success alone: after a failed exchange the same state still passes the check above,
  // after a successful one it does not.
  store.clear_pending_auth_state();
  return session;
}

}  // namespace auth::callback
