#include "commands/session.h"

namespace commands {

util::Result<auth::supabase::SessionInfo> get_session(AppHandle& app) { return app.state->session->info(); }

util::Result<std::nullptr_t> logout(AppHandle& app) {
  app.state->session->clear();
  app.state->clear_workspace_view();
  return nullptr;
}

util::Result<std::nullptr_t> cancel_cloud_sync(AppHandle& app) {
  app.state->cloud->cancel();
  return nullptr;
}

}  // namespace commands
