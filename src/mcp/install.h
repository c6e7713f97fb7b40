// mcp::install: registers this executable ("--mcp") as a local MCP server with AI clients
// (Cursor, Claude Desktop, Claude Code) and reports which of them are set up.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace mcp::install {

struct McpInstallStatus {
  bool cursor_configured = false;
  bool claude_desktop_configured = false;
  std::string cursor_path;
  std::string claude_desktop_path;
};

// Which program client configurations start (with "--mcp"). The default is the product's.
struct Settings {
  // The text of the /proc/self/exe link of that program; empty: this running program's.
  std::filesystem::path executable;
};

// JSON object with the four keys in declaration order.
std::string to_json(const McpInstallStatus& status);

// "HOME", else "USERPROFILE"; else "Could not resolve home directory".
util::Result<std::filesystem::path> home_dir();
// ~/.cursor/mcp.json
util::Result<std::filesystem::path> cursor_config_path();
// $XDG_CONFIG_HOME/Claude/claude_desktop_config.json (default ~/.config/...)
util::Result<std::filesystem::path> claude_desktop_config_path();

// The executable of the settings, by default the running one (/proc/self/exe), or the system's error text.
// When the file was replaced while the process runs, the file now at that path; when it is gone, an error the
// window can show.
util::Result<std::filesystem::path> server_executable(const Settings& settings);
// The executable named by the text of the /proc/self/exe link, as server_executable() decides it.
util::Result<std::filesystem::path> executable_from_link(const std::filesystem::path& target);
// The executable as text for the server entry ("lirvex-desktop" when it cannot be determined).
std::string server_command(const Settings& settings);

bool config_has_lirvex(const std::filesystem::path& path);
// Sets "mcpServers"."lirvex" in one client configuration, keeping everything else; the file is replaced
// atomically and keeps its permission bits.
util::Status merge_mcp_servers(const std::filesystem::path& path, const Settings& settings);

util::Result<McpInstallStatus> mcp_install_status();
util::Result<std::string> install_cursor(const Settings& settings);
util::Result<std::string> install_claude_desktop(const Settings& settings);
util::Result<std::string> install_claude_code(const Settings& settings);

// Launches a client application ("Cursor" or "Claude") through its desktop entry or its command.
bool open_app(const std::string& name);

// Pieces exposed for tests.
std::string cursor_install_link(const std::string& command);
std::string claude_code_command_line(const std::string& command);
std::string shell_single_quote(const std::string& text);

}  // namespace mcp::install
