// tray: the tray icon's menu ("Show Lirvex", "Quit") and what its items and a click on the icon do.
#pragma once

#include "commands/app_handle.h"
#include "platform/tray.h"
#include "util/result.h"

#include <functional>
#include <string_view>

namespace tray {

// Builds the tray icon with the window icon's picture; `quit` ends the application with status 0.
util::Status setup_tray(platform::TrayHost& host, const commands::AppHandle& app, std::string_view icon_png,
                        std::function<void()> quit);

}  // namespace tray
