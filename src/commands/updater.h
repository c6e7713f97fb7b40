// commands::Updater: the signed updater the page reaches as "plugin:updater|...": it asks the configured
// endpoint for a newer release of this platform, downloads the package, verifies its minisign signature
// against the configured public key and installs it in place through the system's package manager, or, where
// that is not possible, opens it with the system's installer.
#pragma once

#include "commands/update_package.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace commands {

struct AppHandle;

// The event that carries progress to the page: {"rid", "event", "data"}: "Started" {"contentLength"},
// "Progress" {"chunkLength"}, "Finished" {} once the download is verified and checked, then "Installing"
// {"message", "percent", "phase"} (the phase's name, one rising percentage; a failure's last event carries the
// sentence for people as "message" and the package manager's text as "detail").
inline constexpr const char* kUpdaterProgressEvent = "lirvex-updater-progress";

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
  util::Json raw;
};

class Updater {
 public:
  // `endpoints`: address templates with "{{target}}", "{{arch}}" and "{{current_version}}".
  // `package_name`: the configured package name the update must carry (empty: not checked).
  Updater(std::vector<std::string> endpoints, std::string public_key, std::string current_version,
          std::string package_name = {});
  // From the configuration's "plugins" member; a public key given as a build setting wins. Endpoints on the
  // service's web site move with the service address (`api_base`) when that is configured elsewhere.
  static std::shared_ptr<Updater> from_plugins(const util::Json& plugins, const std::string& current_version,
                                               const std::string& api_base, const std::string& package_name = {});

  const std::string& public_key() const { return public_key_; }
  const std::string& package_name() const { return package_name_; }

  // The page's update object for a release newer than this one ({"rid", "currentVersion", "version", "date",
  // "body", "rawJson"}), or null.
  util::Result<std::string> check();
  // Downloads and verifies the package of a checked update; progress goes to the page as events.
  util::Status download(AppHandle& app, uint32_t rid);
  // Installs a downloaded, verified package in place through the package manager: answers "null" once it is
  // installed (the copy is removed; a restart starts the new version). Where nothing installs in place or the
  // user declines, the package is opened with the system's installer instead and the answer is that text, as
  // JSON. A failed installation answers the package manager's reason; its copy is removed.
  util::Result<std::string> install(AppHandle& app, uint32_t rid);
  // The id of the update the last check offered, if any (the page may leave the id out).
  std::optional<uint32_t> latest_rid();
  // Forgets a checked update; a package downloaded but never handed over goes with it.
  void close(uint32_t rid);

 private:
  util::Result<std::optional<UpdateOffer>> fetch_offer(const std::string& endpoint) const;

  struct Checked {
    UpdateOffer offer;
    std::shared_ptr<DownloadedPackage> package;  // set once downloaded and verified
  };

  std::vector<std::string> endpoints_;
  std::string public_key_;
  std::string current_version_;
  std::string package_name_;
  std::mutex mutex_;
  uint32_t next_rid_ = 1;
  std::optional<uint32_t> latest_;
  std::map<uint32_t, Checked> checked_;
  std::filesystem::path handed_over_;  // the folder of the package last left to the installer
};

// The endpoint template filled with this platform and version.
std::string fill_endpoint(const std::string& endpoint, const std::string& current_version);

}  // namespace commands
