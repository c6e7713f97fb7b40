// commands::pending: stand-ins for command bodies that are not built yet. Each fails with
// "{command} is not available yet" and documents the argument types its real body takes; plugging the real
// body in means naming it instead of the stand-in in the dispatcher table (src/app/command_table.cpp).
#pragma once

#include "commands/app_handle.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace commands::pending {

using Pending = util::Result<std::nullptr_t>;

// The error text of a command whose body is not built yet.
std::string not_available(const std::string& command);

}  // namespace commands::pending
