// The build's one version string: reported by MCP initialize, the update check and the model download's
// user agent.
#pragma once

namespace config {

const char* version();

}  // namespace config
