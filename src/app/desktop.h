// The desktop application start (window, tray, plugins, event loop), chosen by run() when "--mcp" is absent.
#pragma once

#include "platform/desktop_shell.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace app {

// Points where a test build looks into the running application.
struct DesktopHooks {
  // Called on the main thread once the window exists, before its page loads.
  std::function<void(platform::DesktopWindow& window)> window_created;
  // Given the native pickers and questions, answers those the application uses instead.
  std::function<std::shared_ptr<platform::Dialogs>(std::shared_ptr<platform::Dialogs> native)> wrap_dialogs;
};

// Loads the desktop module beside the executable and runs the desktop application; returns the process exit
// status. A module that is missing or does not load ends the process with status 101.
int run_desktop(int argc, char** argv, DesktopHooks hooks = {});

// The desktop module's file: in the executable's own folder.
std::filesystem::path desktop_module_path();

}  // namespace app
