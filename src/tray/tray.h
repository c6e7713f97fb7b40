// tray: the tray icon's menu ("Show Lirvex", "Quit") and what its items and a click on the icon do.
#pragma once

#include "platform/app_services.h"
#include "platform/tray_host.h"
#include "util/result.h"

#include <functional>
#include <string_view>

namespace tray {

// Builds the tray icon with the window icon's picture; `quit` ends the application with status 0.
util::Status setup_tray(platform::TrayHost& host, const platform::AppServices& app, std::string_view icon_png,
                        std::function<void()> quit);

// setup_tray for the application's start: a tray that cannot start is reported on standard error and the
// application carries on without it (the window stays the way in). True when the tray runs.
bool start_tray(platform::TrayHost& host, const platform::AppServices& app, std::string_view icon_png,
                std::function<void()> quit);

}  // namespace tray
