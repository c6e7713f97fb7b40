// Process entry: chooses between the MCP server mode ("--mcp") and the desktop application.
#pragma once

namespace app {

// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace app
