/*
 * Serves the setup of AI clients: the client's name selects an installer, and get_mcp_config
 * offers the command and arguments as data instead. Installers and configuration share
 * app.mcp_install, so both start from the same settings.
 */
#include "commands/mcp_setup.h"

#include "util/json.h"

namespace commands {

std::string to_json(const McpConfig& config) {
  util::OrderedJson j = util::OrderedJson::object();
  j["command"] = config.command;
  j["args"] = config.args;
  // Made an object before the loop so that an empty map is written as {} and not null, which is
  // what get_mcp_config's empty environment needs.
  util::OrderedJson env = util::OrderedJson::object();
  for (const auto& [k, v] : config.env) env[k] = v;
  j["env"] = env;
  return util::json_dump(j);
}

util::Result<mcp::install::McpInstallStatus> get_mcp_install_status(AppHandle&) {
  return mcp::install::mcp_install_status();
}

util::Result<std::string> install_mcp_client(AppHandle& app, std::string client) {
  if (client == "cursor") return mcp::install::install_cursor(app.mcp_install);
  if (client == "claude" || client == "claude-desktop") return mcp::install::install_claude_desktop(app.mcp_install);
  if (client == "claude-code") return mcp::install::install_claude_code(app.mcp_install);
  return util::err("Unknown client. Use cursor, claude, or claude-code.");
}

util::Result<McpConfig> get_mcp_config(AppHandle& app) {
  return McpConfig{mcp::install::server_command(app.mcp_install), {"--mcp"}, {}};
}

util::Result<uint64_t> start_mcp_server(AppHandle&) { return uint64_t{0}; }

}  // namespace commands
