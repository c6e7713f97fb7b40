#include "commands/updates.h"

namespace commands {

util::Result<std::string> get_app_version(AppHandle& /*app*/) { return std::string(kAppVersion); }

}  // namespace commands
