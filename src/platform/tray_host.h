// platform::TrayHost: puts an icon with a menu into the desktop's tray (status notifier) area.
#pragma once

#include "util/result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayIcon {
  std::string_view png;  // the picture of the icon
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_menu;
  std::function<void()> on_left_click;  // the left button released over the icon, where the desktop reports it
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Fails when the icon or its menu cannot be made. A desktop without a tray area is no failure: the icon
  // then stays hidden and the window remains the way in.
  virtual util::Status create(TrayIcon icon) = 0;
};

}  // namespace platform
