// platform::Opener: hands URLs, files and folders to the desktop's default handlers.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL in its default handler (browser, mail client, ...).
  virtual util::Status open_url(const std::string& url) = 0;
  // Opens a file or folder in its default application.
  virtual util::Status open_path(const std::filesystem::path& path) = 0;
  // Shows the file selected in the file manager; falls back to opening its folder.
  virtual util::Status reveal(const std::filesystem::path& path) = 0;
};

}  // namespace platform
