#include "auth/callback.h"

#include "auth/deep_link.h"
#include "auth/jwt.h"
#include "commands/app_handle.h"
#include "integrations/import_package.h"
#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/unicode_text.h"

#include <openssl/crypto.h>

namespace auth::callback {

namespace {

namespace ip = integrations::import_package;

bool same_state(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> text_member(const util::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Signed in for this run only: the session could not be stored.
std::string not_saved_text(const std::string& why) {
  return "Signed in, but this computer could not save the sign-in (" + why +
         "). You will need to sign in again after Lirvex restarts.";
}

void sign_in(commands::AppHandle& app, const deep_link::Url& url) {
  auto code = deep_link::query_value(url.query, "code");
  auto state = deep_link::query_value(url.query, "state");
  if (!code || !state) {
    app.emit("desktop-auth-error", util::json_quote("Missing code or state in callback URL"));
    return;
  }
  auto& store = *app.state->session;
  auto exchanged = exchange_code(store, *code, *state);
  if (!exchanged.ok()) {
    app.emit("desktop-auth-error", util::json_quote(exchanged.error()));
    return;
  }
  supabase::Session session = std::move(exchanged).value();
  supabase::Session previous = store.session();
  auto saved = store.set_session(session);
  if (session.user_id) {
    auto switched = app.state->activate_user_workspace(*session.user_id);
    if (!switched.ok()) {
      // The old account's database is still the active one: the old session goes back with it.
      if (previous.access_token) {
        util::log::warn_if_failed("auth", "the previous session could not be saved again", store.set_session(previous));
      } else {
        store.clear();
      }
      app.emit("desktop-auth-error", util::json_quote(switched.error()));
      return;
    }
  }
  app.emit("desktop-auth-complete", session.email ? util::json_quote(*session.email) : std::string("null"));
  if (!saved.ok()) {
    util::log::warn("auth", "the sign-in could not be saved: " + saved.error());
    app.emit("desktop-auth-error", util::json_quote(not_saved_text(saved.error())));
  }
  app.bring_main_window_forward();
}

std::string confirm_text(const ip::PackagePreview& p) {
  return "Import " + std::to_string(p.file_count) + " file(s) from " + p.provider + " (" + p.label +
         ") into your vault folder?";
}

void vault_import(commands::AppHandle& app, const deep_link::Url& url) {
  auto package_id = deep_link::query_value(url.query, "package_id");
  if (!package_id) {
    app.emit("desktop-vault-import-error", util::json_quote("Missing package_id"));
    return;
  }
  // Any web page can open this link: nothing is written before the user agrees in the window.
  ip::Confirm confirm = [&app](const ip::PackagePreview& preview) {
    app.bring_main_window_forward();
    return app.dialogs && app.dialogs->confirm("Import into your vault", confirm_text(preview));
  };
  auto imported = ip::import_package_to_vault(*app.state, *package_id, confirm);
  if (imported.ok()) {
    util::OrderedJson payload;
    payload["count"] = imported.value().count;
    payload["note"] = imported.value().note;
    app.emit("desktop-vault-import-complete", util::json_dump(payload));
  } else {
    app.emit("desktop-vault-import-error", util::json_quote(imported.error()));
  }
  app.bring_main_window_forward();
}

}  // namespace

util::Result<supabase::Session> exchange_code(supabase::SessionStore& store, const std::string& code,
                                              const std::string& state) {
  if (const auto& refused = store.api_base_refused()) return util::err(*refused);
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
  store.clear_pending_auth_state();
  return session;
}

void handle_deep_link(commands::AppHandle& app, const std::string& url) {
  auto parsed = deep_link::parse(url);
  if (!parsed) return;
  deep_link::Route route = deep_link::route_of(*parsed);
  if (route == deep_link::Route::ignored) return;
  // Without its query (a sign-in link carries a one-time code), quoted so that control characters cannot
  // forge log lines.
  const std::string shown = util::json_quote(url.substr(0, url.find_first_of("?#")));
  util::log::info("auth", "link received: " + shown);
  switch (route) {
    case deep_link::Route::ignored:
      return;
    case deep_link::Route::sign_in:
      return sign_in(app, *parsed);
    case deep_link::Route::vault_import:
      return vault_import(app, *parsed);
    case deep_link::Route::integrations:
      return ip::handle_integrations_connected(app, deep_link::query_value(parsed->query, "provider"));
  }
}

}  // namespace auth::callback
