// commands: importing a pasted link (a video of the video site or a web page) into the vault folder.
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <string>

namespace commands {

util::Result<std::string> import_youtube_url(AppHandle& app, std::string url);
// Video links go to import_youtube_url; any other link is fetched once and kept as a Markdown note.
util::Result<std::string> import_web_url(AppHandle& app, std::string url);

}  // namespace commands
