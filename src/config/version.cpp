/*
 * Returns the generated version constant, so callers need not include its header.
 */
#include "config/version.h"

#include "lirvex_version.h"

namespace config {

const char* version() { return generated::kVersion; }

}  // namespace config
