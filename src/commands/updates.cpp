#include "commands/updates.h"

#include "config/version.h"

namespace commands {

util::Result<std::string> get_app_version(AppHandle& /*app*/) { return std::string(config::version()); }

}  // namespace commands
