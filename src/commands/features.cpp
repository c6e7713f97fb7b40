/*
 * Both commands hand the state's one media_tools object to the features library, so listing and
 * installing go by the same settings the indexer was given.
 */
#include "commands/features.h"

namespace commands {

util::Result<std::vector<features::FeatureInfo>> list_features(AppHandle& app) {
  return features::list_features(*app.state->media_tools);
}

util::Result<std::vector<features::FeatureInfo>> install_feature(AppHandle& app, std::string id) {
  auto progress = [&app](const features::ProgressEvent& event) {
    app.emit("feature-install-progress", features::progress_json(event));
  };
  return features::install_feature(*app.state->media_tools, id, progress, app.packages.get());
}

}  // namespace commands
