// The desktop application start (window, tray, plugins, event loop), chosen by run() when "--mcp" is absent.
#pragma once

namespace app {

// Runs the desktop application; returns the process exit status.
int run_desktop(int argc, char** argv);

}  // namespace app
