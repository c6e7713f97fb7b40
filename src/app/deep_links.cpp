/*
 * Takes links handed to the application, on the command line or as a JSON list, and acts on those
 * whose route is known. Each link is parsed, logged without its query and passed to the handler of
 * its route: finishing a sign-in, importing a package into the vault or reporting a connected
 * integration. The handlers report to the page through events, with texts quoted as JSON, and
 * bring the main window forward when they succeed. When there is a runtime, each link runs as its
 * own task, since a handler may wait for the network or for the user.
 */
#include "app/deep_links.h"

#include "auth/callback.h"
#include "auth/deep_link.h"
#include "integrations/import_package.h"
#include "util/json.h"
#include "util/log.h"
#include "util/unicode_text.h"

namespace app {

namespace {

namespace deep_link = auth::deep_link;
namespace ip = integrations::import_package;

// Signed in for this run only: the session could not be stored.
std::string not_saved_text(const std::string& why) {
  return "Signed in, but this computer could not save the sign-in (" + why +
         "). You will need to sign in again after Lirvex restarts.";
}

// A failed exchange in plain words; the network library's own words follow as details.
std::string exchange_failure_text(const util::Error& e) {
  switch (e.kind) {
    case util::ErrorKind::network:
    case util::ErrorKind::timed_out:
    case util::ErrorKind::incomplete:
      return "The sign-in could not finish: the Lirvex service could not be reached. Check the internet "
             "connection, then sign in again.\n\nDetails: " + e.message;
    // Kept apart from the connection failures above, so that the user is not told to check an
    // internet connection that works.
    case util::ErrorKind::untrusted:
      return "The sign-in could not finish: the Lirvex service's certificate is not valid, so nothing was sent. "
             "Try again later.\n\nDetails: " + e.message;
    default:
      return e.message;
  }
}

void sign_in(commands::AppHandle& app, const deep_link::Url& url) {
  auto code = deep_link::query_value(url.query, "code");
  auto state = deep_link::query_value(url.query, "state");
  if (!code || !state) {
    app.emit("desktop-auth-error", util::json_quote("Missing code or state in callback URL"));
    return;
  }
  auto& store = *app.state->session;
  auto exchanged = auth::callback::exchange_code(store, *code, *state);
  if (!exchanged.ok()) {
    app.emit("desktop-auth-error", util::json_quote(exchange_failure_text(std::move(exchanged).take_error())));
    return;
  }
  auth::supabase::Session session = std::move(exchanged).value();
  // Must be read before set_session() replaces it: it is what the rollback below restores.
  auth::supabase::Session previous = store.session();
  // A failed save does not end the sign-in. The result is kept and reported only after the
  // workspace has switched, since a failed switch undoes the session anyway.
  auto saved = store.set_session(session);
  // A session without a user id leaves the active workspace as it is.
  if (session.user_id) {
    auto switched = app.state->activate_user_workspace(*session.user_id);
    if (!switched.ok()) {
      // The old account's database is still the active one: the old session goes back with it.
      if (previous.access_token) {
        util::log::write_if_failed("auth", "the previous session could not be saved again",
                                   store.set_session(previous));
      } else {
        // Nobody was signed in before, so there is no session to go back to.
        store.clear();
      }
      app.emit("desktop-auth-error", util::json_quote(switched.error()));
      return;
    }
  }
  // The page gets the email as a JSON string, or a bare null when the session has none.
  app.emit("desktop-auth-complete", session.email ? util::json_quote(*session.email) : std::string("null"));
  // Comes after the completion event: the page hears first that the sign-in worked, then that it
  // will not outlast this run.
  if (!saved.ok()) {
    util::log::write("auth", "the sign-in could not be saved: " + saved.error());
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
    // Without dialogs nobody can be asked, so the answer is no.
    return app.dialogs && app.dialogs->confirm("Import into your vault", confirm_text(preview));
  };
  commands::AppState& state = *app.state;
  // For the workspace active now: its account's token, its vault folder and its database's queue.
  const account::WorkspaceView bound = state.workspace->view();
  // The queue keeps its own handle on the database of the bound view, so files that arrive after
  // an account switch are still queued for the account that started the import.
  auto queue = [&state, db = bound.db](const std::filesystem::path& file) { state.indexer->enqueue_path(file, db); };
  auto imported =
      ip::import_package_to_vault(*state.session, bound.user_id, bound.vault_folder(), queue, *package_id, confirm);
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

void integrations_connected(commands::AppHandle& app, const std::optional<std::string>& provider) {
  // A link that names no provider still reports the connection, with an empty string as the
  // provider.
  app.emit("desktop-integrations-connected", util::json_quote(provider.value_or("")));
  app.bring_main_window_forward();
}

}  // namespace

void handle_deep_link(commands::AppHandle& app, const std::string& url) {
  auto parsed = deep_link::parse(url);
  if (!parsed) return;
  deep_link::Route route = deep_link::route_of(*parsed);
  if (route == deep_link::Route::ignored) return;
  // Without its query (a sign-in link carries a one-time code), quoted so that control characters cannot
  // forge log lines.
  const std::string shown = util::json_quote(url.substr(0, url.find_first_of("?#")));
  util::log::write("auth", "link received: " + shown);
  switch (route) {
    case deep_link::Route::ignored:
      return;
    case deep_link::Route::sign_in:
      return sign_in(app, *parsed);
    case deep_link::Route::vault_import:
      return vault_import(app, *parsed);
    case deep_link::Route::integrations:
      return integrations_connected(app, deep_link::query_value(parsed->query, "provider"));
  }
}

void route_deep_links(commands::AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (app.runtime) {
      // The link is copied into the task because the list may be gone when it runs. The app is
      // captured by reference and must outlive the task.
      app.runtime->spawn([&app, url] { handle_deep_link(app, url); });
    } else {
      handle_deep_link(app, url);
    }
  }
}

void route_new_url_payload(commands::AppHandle& app, std::string_view payload_json) {
  util::Json payload;
  if (!util::json_parse(payload_json, payload) || !payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    // One item that is not a string drops the whole payload; links are routed only after the full
    // list has been read, so none of them is acted on by then.
    if (!item.is_string()) return;
    urls.push_back(item.get<std::string>());
  }
  route_deep_links(app, urls);
}

std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args, std::string_view scheme) {
  // Schemes are case-insensitive: "LIRVEX://..." is the same link.
  const std::string prefix = util::to_lower(std::string(scheme) + ":");
  std::vector<std::string> out;
  // Starts at 1 because the first argument is by convention the program itself.
  for (size_t i = 1; i < args.size(); ++i) {
    // The length must exceed the prefix, so a bare "lirvex:" is no link. Only the prefix is
    // compared in lower case; the link is passed on as it was written, since its query values may
    // depend on case.
    if (args[i].size() > prefix.size() && util::to_lower(args[i].substr(0, prefix.size())) == prefix) {
      out.push_back(args[i]);
    }
  }
  return out;
}

}  // namespace app
