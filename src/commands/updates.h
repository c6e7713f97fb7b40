// commands: the application version and, later, the update check and installer download.
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <string>

namespace commands {

// Must equal the version of the compiled-in configuration and of the device registration.
inline constexpr const char* kAppVersion = "0.1.27";

util::Result<std::string> get_app_version(AppHandle& app);

}  // namespace commands
