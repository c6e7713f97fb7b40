// commands: the application version and, later, the update check and installer download.
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <string>

namespace commands {

util::Result<std::string> get_app_version(AppHandle& app);

}  // namespace commands
