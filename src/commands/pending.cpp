#include "commands/pending.h"

namespace commands::pending {

std::string not_available(const std::string& command) { return command + " is not available yet"; }

#define LIRVEX_PENDING(name, ...) \
  Pending name(AppHandle& __VA_OPT__(, ) __VA_ARGS__) { return util::err(not_available(#name)); }

LIRVEX_PENDING(import_youtube_url, std::string)
LIRVEX_PENDING(import_web_url, std::string)

#undef LIRVEX_PENDING

}  // namespace commands::pending
