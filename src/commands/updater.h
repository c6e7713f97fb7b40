// commands::Updater: the signed updater the page reaches as "plugin:updater|...": it asks the configured
// endpoint for a newer release of this platform, downloads the package, verifies its minisign signature
// against the configured public key and hands it to the system's package installer.
#pragma once

#include "commands/update_package.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace commands {

struct AppHandle;

// The event that carries download progress to the page: {"rid", "event": "Started" | "Progress" | "Finished",
// "data": {"contentLength"} | {"chunkLength"} | {}}.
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
  Updater(std::vector<std::string> endpoints, std::string public_key, std::string current_version);
  // From the configuration's "plugins" member; a public key given as a build setting wins. Endpoints on the
  // service's web site move with the service address (`api_base`) when that is configured elsewhere.
  static std::shared_ptr<Updater> from_plugins(const util::Json& plugins, const std::string& current_version,
                                               const std::string& api_base);

  const std::string& public_key() const { return public_key_; }

  // The page's update object for a release newer than this one ({"rid", "currentVersion", "version", "date",
  // "body", "rawJson"}), or null.
  util::Result<std::string> check();
  // Downloads and verifies the package of a checked update; progress goes to the page as events.
  util::Status download(AppHandle& app, uint32_t rid);
  // Hands a downloaded, verified package to the package installer.
  util::Status install(AppHandle& app, uint32_t rid);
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
  std::mutex mutex_;
  uint32_t next_rid_ = 1;
  std::optional<uint32_t> latest_;
  std::map<uint32_t, Checked> checked_;
};

// The endpoint template filled with this platform and version.
std::string fill_endpoint(const std::string& endpoint, const std::string& current_version);

}  // namespace commands
