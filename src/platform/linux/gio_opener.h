// platform::gtk::GioOpener: URLs and files through GIO's default handlers, xdg-open as fallback; revealing a
// file through the desktop's file manager interface on D-Bus.
#pragma once

#include "platform/opener.h"

namespace platform::gtk {

class GioOpener : public platform::Opener {
 public:
  util::Status open_url(const std::string& url) override;
  util::Status open_path(const std::filesystem::path& path) override;
  util::Status reveal(const std::filesystem::path& path) override;
};

}  // namespace platform::gtk
