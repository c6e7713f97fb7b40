// commands: the Features screen's list and installs.
#pragma once

#include "commands/app_handle.h"
#include "features/features.h"

#include <string>
#include <vector>

namespace commands {

util::Result<std::vector<features::FeatureInfo>> list_features(AppHandle& app);
// Sends "feature-install-progress" events to the page while the install runs.
util::Result<std::vector<features::FeatureInfo>> install_feature(AppHandle& app, std::string id);

}  // namespace commands
