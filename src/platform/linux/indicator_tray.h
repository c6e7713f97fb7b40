// platform::gtk::IndicatorTray: the tray icon as a status-notifier item (Ayatana AppIndicator).
#pragma once

#include "platform/tray_host.h"

#include <filesystem>
#include <string>

namespace platform::gtk {

class IndicatorTray : public platform::TrayHost {
 public:
  // `id` names the item on the bus; the icon's picture is written under `icon_dir`.
  IndicatorTray(std::string id, std::filesystem::path icon_dir);
  util::Status create(platform::TrayIcon icon) override;

 private:
  std::string id_;
  std::filesystem::path icon_dir_;
  platform::TrayIcon icon_;
};

}  // namespace platform::gtk
