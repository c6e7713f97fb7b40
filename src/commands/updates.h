// commands: the application version, the update check against the service and the installer download.
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <string>
#include <string_view>

namespace commands {

// This build's platform words for the update service, so it is never offered another system's installer.
inline constexpr const char* kUpdateOs = "linux";
inline constexpr const char* kUpdateArch = "x86_64";

struct UpdateCheckResult {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  bool check_failed = false;
  std::string notes;
  std::string download_url;
};
std::string to_json(const UpdateCheckResult& result);

// Whether version `a` is newer than `b`: dot-separated numbers from each piece's leading digits, after white
// space and leading "v"s are dropped; missing or unreadable pieces count 0.
bool version_is_newer(std::string_view a, std::string_view b);

util::Result<std::string> get_app_version(AppHandle& app);
// Fails only when a successful answer is not JSON; an unreachable service is a result with check_failed.
util::Result<UpdateCheckResult> check_for_updates(AppHandle& app);
// Downloads the installer from the service's origin, checks its signature (the address with ".sig" appended)
// and hands it to the package installer.
util::Result<std::string> install_desktop_update(AppHandle& app, std::string download_url);

// What the user is told once a downloaded package was opened with the system's installer.
std::string installer_opened_text(const std::string& file_name);

}  // namespace commands
