// Runs the MCP client installer for Cursor and Claude Desktop under the current HOME, with the given
// executable as the server command, so the end-to-end suite can start the server from what was written.
#include "mcp/install.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <server executable>\n", argv[0]);
    return 2;
  }
  const mcp::install::Settings server{argv[1]};
  for (auto result : {mcp::install::install_cursor(server), mcp::install::install_claude_desktop(server)}) {
    if (!result.ok()) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
  }
  return 0;
}
