// commands: the application version and, later, the update check and installer download.
#pragma once

#include "app/version.h"
#include "commands/app_handle.h"
#include "util/result.h"

#include <string>

namespace commands {

// The build's one version string.
inline constexpr const char* kAppVersion = app::kVersion;

util::Result<std::string> get_app_version(AppHandle& app);

}  // namespace commands
