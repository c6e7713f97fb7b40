/*
 * Exercises the commands that set the application up as an MCP server for Cursor, Claude Desktop
 * and Claude Code, and those that report the setup. The tests run in the fixture's home folder
 * with a fixed executable path, which makes configuration paths and command lines predictable.
 * Installing writes a configuration file for the first two clients and answers with a terminal
 * command for the third. The status command then judges by what those files contain.
 */
#include "commands/command_call.h"
#include "mcp/install.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::AppFixture;
using testsupport::call;
using testsupport::quoted;
using testsupport::read_file;
using testsupport::ScopedEnv;

// No launcher can be found: PATH holds only an empty folder.
class McpSetupTest : public ::testing::Test {
 protected:
  // Both variables are declared after fx, so fx.home() can already be used to initialise them, and
  // they are destroyed before it. With XDG_CONFIG_HOME given as null, the Claude configuration is
  // expected under .config in the home folder.
  McpSetupTest() : path_env_("PATH", (fx.home() / "empty-bin").c_str()), xdg_env_("XDG_CONFIG_HOME", nullptr) {
    fs::create_directories(fx.home() / "empty-bin");
    fx.app.mcp_install.executable = "/opt/lirvex/lirvex_desktop";
  }

  AppFixture fx;
  ScopedEnv path_env_, xdg_env_;
};

TEST_F(McpSetupTest, InstallChoosesTheClientByItsExactName) {
  const fs::path cursor = fx.home() / ".cursor" / "mcp.json";
  const fs::path claude = fx.home() / ".config" / "Claude" / "claude_desktop_config.json";
  // Case and hyphens count: "Cursor" and "claude code" are refused just like an empty name. The
  // loop runs before the first valid install, so the two checks after it can show that a refusal
  // creates neither file.
  for (const char* client : {"Cursor", "CLAUDE", "claude code", "", "codex"}) {
    EXPECT_EQ(call(fx, "install_mcp_client", R"({"client":)" + quoted(client) + "}"),
              "err:Unknown client. Use cursor, claude, or claude-code.")
        << client;
  }
  EXPECT_FALSE(fs::exists(cursor));
  EXPECT_FALSE(fs::exists(claude));

  EXPECT_EQ(call(fx, "install_mcp_client", R"({"client":"cursor"})"),
            "ok:" + quoted("Lirvex MCP added to " + cursor.string() +
                           ".\nOpen Cursor → Settings → MCP and enable Lirvex."));
  const std::string desktop = call(fx, "install_mcp_client", R"({"client":"claude"})");
  EXPECT_EQ(desktop, "ok:" + quoted("Lirvex MCP added to " + claude.string() +
                                    ".\nOpen Claude Desktop and restart the app."));
  // A second name for the same client. Installing over the entry that is already there gives the
  // same answer as the first time.
  EXPECT_EQ(call(fx, "install_mcp_client", R"({"client":"claude-desktop"})"), desktop);
  // The user runs this line in a shell, so the executable's path comes back in single quotes.
  EXPECT_EQ(call(fx, "install_mcp_client", R"({"client":"claude-code"})"),
            "ok:" + quoted("Run this in your terminal, then restart Claude Code:\n\n"
                           "claude mcp add --scope user lirvex -- '/opt/lirvex/lirvex_desktop' --mcp\n\n"
                           "This connects Claude Code to your local vault on this computer (not the cloud MCP). If "
                           "you already added cloud Lirvex, this replaces that entry with the local app."));
  EXPECT_EQ(call(fx, "get_mcp_install_status"),
            "ok:{\"cursor_configured\":true,\"claude_desktop_configured\":true,\"cursor_path\":" +
                quoted(cursor.string()) + ",\"claude_desktop_path\":" + quoted(claude.string()) + "}");

  // A configuration that is not a JSON object is left alone and the error reaches the page.
  testsupport::write_file(cursor, "[\"mine\"]");
  std::string answer = call(fx, "install_mcp_client", R"({"client":"cursor"})");
  EXPECT_EQ(answer.rfind("err:" + cursor.string(), 0), 0u) << answer;
  EXPECT_EQ(read_file(cursor), "[\"mine\"]");
  // The status depends on the file's content, not on its presence: with the array in place, Cursor
  // counts as unconfigured again.
  EXPECT_EQ(call(fx, "get_mcp_install_status").rfind("ok:{\"cursor_configured\":false,", 0), 0u);
}

TEST_F(McpSetupTest, ConfigStatusAndStartAnswers) {
  EXPECT_EQ(call(fx, "get_mcp_config"), R"(ok:{"command":"/opt/lirvex/lirvex_desktop","args":["--mcp"],"env":{}})");
  EXPECT_EQ(call(fx, "start_mcp_server"), "ok:0");
  // The paths are reported even though neither file exists yet.
  EXPECT_EQ(call(fx, "get_mcp_install_status"),
            "ok:{\"cursor_configured\":false,\"claude_desktop_configured\":false,\"cursor_path\":" +
                quoted((fx.home() / ".cursor" / "mcp.json").string()) + ",\"claude_desktop_path\":" +
                quoted((fx.home() / ".config" / "Claude" / "claude_desktop_config.json").string()) + "}");
  // With both variables cleared, the status and the two installs that write files stop at the same
  // error instead of choosing some other folder.
  ScopedEnv home("HOME", nullptr), profile("USERPROFILE", nullptr);
  EXPECT_EQ(call(fx, "get_mcp_install_status"), "err:Could not resolve home directory");
  EXPECT_EQ(call(fx, "install_mcp_client", R"({"client":"cursor"})"), "err:Could not resolve home directory");
  EXPECT_EQ(call(fx, "install_mcp_client", R"({"client":"claude"})"), "err:Could not resolve home directory");
  // The running executable by default.
  fx.app.mcp_install = {};
  // Here the running executable is the test program itself, so the expected path is read from the
  // link. HOME is still cleared at this point, and get_mcp_config works without it.
  EXPECT_EQ(call(fx, "get_mcp_config"),
            "ok:{\"command\":" + quoted(fs::read_symlink("/proc/self/exe").string()) + R"(,"args":["--mcp"],"env":{}})");
}

}  // namespace
