// commands: setting up AI clients for the "--mcp" server mode (status, install, the start command).
#pragma once

#include "commands/app_handle.h"
#include "mcp/install.h"
#include "util/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace commands {

struct McpConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// {"command":..,"args":[..],"env":{}}
std::string to_json(const McpConfig& config);

util::Result<mcp::install::McpInstallStatus> get_mcp_install_status(AppHandle& app);
// "cursor", "claude" / "claude-desktop" or "claude-code" (exact); the installer's message or error.
util::Result<std::string> install_mcp_client(AppHandle& app, std::string client);
util::Result<McpConfig> get_mcp_config(AppHandle& app);
// The server runs only as a process an AI client starts; nothing is started here.
util::Result<uint64_t> start_mcp_server(AppHandle& app);

}  // namespace commands
