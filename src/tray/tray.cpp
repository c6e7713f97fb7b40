/*
 * Wires two menu entries and the left click to callbacks stored in the icon handed to the host; a
 * failure to build it becomes a log line and false, so start-up goes on.
 */
#include "tray/tray.h"

#include "util/log.h"

namespace tray {

util::Status setup_tray(platform::TrayHost& host, const platform::AppServices& app, std::string_view icon_png,
                        std::function<void()> quit) {
  if (icon_png.empty()) return util::err("the configuration has no default window icon");
  // Holds app by reference, so app must outlive the icon. The window pointer is looked at on each
  // click; a null one makes the click do nothing.
  auto show = [&app] {
    if (!app.main_window) return;
    app.main_window->show();
    app.main_window->set_focus();
  };
  platform::TrayIcon icon;
  icon.png = icon_png;
  icon.items = {{"show", "Show Lirvex"}, {"quit", "Quit"}};
  icon.on_menu = [show, quit](const std::string& id) {
    if (id == "show") {
      show();
    } else if (id == "quit") {
      quit();
    }
  };
  icon.on_left_click = show;
  return host.create(std::move(icon));
}

bool start_tray(platform::TrayHost& host, const platform::AppServices& app, std::string_view icon_png,
                std::function<void()> quit) {
  auto status = setup_tray(host, app, icon_png, std::move(quit));
  if (status.ok()) return true;
  util::log::write("tray", "could not start, carrying on without a tray icon: " + status.error());
  return false;
}

}  // namespace tray
