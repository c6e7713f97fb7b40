#include "commands/pending.h"

namespace commands::pending {

std::string not_available(const std::string& command) { return command + " is not available yet"; }

#define LIRVEX_PENDING(name, ...) \
  Pending name(AppHandle& __VA_OPT__(, ) __VA_ARGS__) { return util::err(not_available(#name)); }

LIRVEX_PENDING(check_for_updates)
LIRVEX_PENDING(install_desktop_update, std::string)
LIRVEX_PENDING(cloud_sync_now)
LIRVEX_PENDING(cloud_pull_now)

#undef LIRVEX_PENDING

}  // namespace commands::pending
