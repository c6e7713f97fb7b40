#include "commands/features.h"

namespace commands {

util::Result<std::vector<features::FeatureInfo>> list_features(AppHandle&) { return features::list_features(); }

util::Result<std::vector<features::FeatureInfo>> install_feature(AppHandle& app, std::string id) {
  return features::install_feature(id, [&app](const std::string& feature, const std::string& message, int percent) {
    app.emit("feature-install-progress", features::progress_json(feature, message, percent));
  }, app.packages.get());
}

}  // namespace commands
