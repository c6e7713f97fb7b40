// features: the optional capabilities that need outside tools, whether they are ready on this machine,
// and their installs.
#pragma once

#include "indexer/media/tools.h"
#include "platform/package_installer.h"
#include "util/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace features {

struct FeatureInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string size_label;
  bool included = false;
  bool installed = false;
  bool ready = false;
  std::string detail;
  std::string how;  // for the curious: the programs, files and folders behind the plain words above
};
std::string to_json(const FeatureInfo& info);

// True when audio and video can be transcribed (the indexer's media tools decide).
bool video_ready(const indexer::media::tools::Settings& tools);
// True when tesseract is found and answers its version question.
bool ocr_ready(const indexer::media::tools::Settings& tools);

// The six features, readiness probed now.
std::vector<FeatureInfo> list_features(const indexer::media::tools::Settings& tools);

// One step of an install: the phase named in plain words and one bar that only rises over the whole install.
// The last event of a failed install carries the sentence for people in `message` and what the tools said in
// `detail`.
struct ProgressEvent {
  std::string id;
  platform::InstallPhase phase = platform::InstallPhase::installing;
  int percent = 0;
  std::string message;  // the phase's name (platform::phase_label), or the failure's sentence
  std::optional<std::string> detail;  // set on failure only
};
using ProgressSink = std::function<void(const ProgressEvent& event)>;
// Debian-packaged tools come from the system's package manager when there is one (null: none); the failure
// text then names the command that installs them by hand.
util::Result<std::vector<FeatureInfo>> install_feature(const indexer::media::tools::Settings& tools,
                                                       const std::string& id, const ProgressSink& progress,
                                                       platform::PackageInstaller* packages = nullptr);
// The event payload {"id","message","percent","phase"} in that order, with "detail" after them on failure.
std::string progress_json(const ProgressEvent& event);

// Homebrew's install of one formula: false when brew is missing or the install did not succeed.
util::Result<bool> try_brew(const indexer::media::tools::Settings& tools, const std::string& formula);
// Unpacks a ZIP archive into the folder: no symbolic links, no names that leave the folder.
util::Status unzip_into(const std::filesystem::path& archive, const std::filesystem::path& folder);

namespace find_named {
// Depth first, in listing order: the first file named exactly "whisper-cli".
std::optional<std::filesystem::path> walk(const std::filesystem::path& folder);
}  // namespace find_named

}  // namespace features
