/*
 * Reads, starts and ends the sign-in session held in the shared app state, and cancels a cloud
 * sync.
 */
#include "commands/session.h"

#include "util/uuid.h"

namespace commands {

util::Result<auth::supabase::SessionInfo> get_session(AppHandle& app) { return app.state->session->info(); }

util::Result<std::nullptr_t> logout(AppHandle& app) {
  app.state->session->clear();
  app.state->clear_workspace_view();
  return nullptr;
}

util::Result<std::string> start_login(AppHandle& app) {
  auto& session = *app.state->session;
  if (const auto& refused = session.api_base_refused()) return util::err(*refused);
  std::string state = util::uuid_v4();
  // Stored before the browser opens, so that a quick return from the sign-in page already finds
  // the state it must match.
  session.set_pending_auth_state(state);
  if (!app.opener) return util::err("no browser is available");
  auto opened = app.opener->open_url(session.login_url(state));
  if (!opened.ok()) return std::move(opened).take_error();
  return state;
}

util::Result<std::nullptr_t> cancel_cloud_sync(AppHandle& app) {
  app.state->cloud->cancel();
  return nullptr;
}

}  // namespace commands
