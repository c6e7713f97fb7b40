/*
 * Builds the error text for a command without a body.
 */
#include "commands/pending.h"

namespace commands::pending {

std::string not_available(const std::string& command) { return command + " is not available yet"; }

}  // namespace commands::pending
