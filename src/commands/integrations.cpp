/*
 * Asks the service which outside accounts are connected, and brings a staged package into the
 * vault. The status goes from the raw answer through read_integration_status into a plain struct,
 * which to_json turns into the page's text. The import instead fixes the active workspace once at
 * its start and takes user, folder and database from that one view.
 */
#include "commands/integrations.h"

#include "integrations/import_package.h"
#include "util/http.h"
#include "util/unicode_text.h"

namespace commands {

namespace {

util::OrderedJson provider_json(const IntegrationProviderStatus& p) {
  util::OrderedJson j;
  j["connected"] = p.connected;
  j["account_label"] = p.account_label ? util::OrderedJson(*p.account_label) : util::OrderedJson(nullptr);
  return j;
}

IntegrationProviderStatus read_provider(const util::Json& answer, const char* key) {
  IntegrationProviderStatus out;
  if (!answer.is_object()) return out;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_object()) return out;
  auto connected = it->find("connected");
  // The type is tested before the value is read, so "connected": 1 or "yes" counts as false. The
  // label is read on its own and can be present for an unconnected provider.
  out.connected = connected != it->end() && connected->is_boolean() && connected->get<bool>();
  auto label = it->find("account_label");
  if (label != it->end() && label->is_string()) out.account_label = label->get<std::string>();
  return out;
}

}  // namespace

std::string to_json(const IntegrationStatus& status) {
  util::OrderedJson j;
  j["google_drive"] = provider_json(status.google_drive);
  j["github"] = provider_json(status.github);
  return util::json_dump(j);
}

IntegrationStatus read_integration_status(const util::Json& answer) {
  return {read_provider(answer, "google_drive"), read_provider(answer, "github")};
}

util::Result<IntegrationStatus> get_integration_status(AppHandle& app) {
  auto& session = *app.state->session;
  auto token = session.ensure_access_token();
  if (!token.ok()) return std::move(token).take_error();
  util::http::ServiceClient client(session.api_base());
  auto answer = client.get("/api/desktop/integrations/status", token.value());
  if (!answer.ok()) return std::move(answer).take_error();
  // A request can succeed while the service refuses it; the start of its reply, up to 160
  // characters, then goes into the error.
  if (!answer.value().success()) {
    return util::err("Could not load integrations: " + std::string(util::first_chars(answer.value().body, 160)));
  }
  util::Json body;
  std::string error;
  // Only text that is not JSON is an error here; valid JSON of another shape, such as a list,
  // reads as both providers unconnected.
  if (!util::json_parse(answer.value().body, body, &error)) return util::err("error decoding response body: " + error);
  return read_integration_status(body);
}

util::Result<std::string> import_staged_package(AppHandle& app, std::string package_id) {
  AppState& state = *app.state;
  // For the workspace active now: its account's token, its vault folder and its database's queue.
  const account::WorkspaceView bound = state.workspace->view();
  // The lambda holds its own copy of the database pointer, so files are queued for the workspace
  // the import began with even if another account becomes active meanwhile.
  auto queue = [&state, db = bound.db](const std::filesystem::path& file) { state.indexer->enqueue_path(file, db); };
  auto imported = integrations::import_package::import_package_to_vault(
      *state.session, bound.user_id, bound.vault_folder(), queue, std::string(util::trim(package_id)));
  if (!imported.ok()) return std::move(imported).take_error();
  return imported.value().note;
}

}  // namespace commands
