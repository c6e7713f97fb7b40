// platform::linux_packagekit::ProgressBar: one rising bar over everything one installer call asks of the daemon.
// PackageKit restarts its percentage with each part of a transaction (opening the package cache: 0, 100, 0, 50,
// 100; downloading: 0 to about 70; installing: 1 to 99, or one count over both for a local file) and for each
// transaction of a call (refresh, resolve, install); here each part has a band of the bar, the parts only move
// forward and the bar never falls.
#pragma once

#include "platform/package_installer.h"

#include <optional>

namespace platform::linux_packagekit {

// PackageKit's status values (its "Status" property) that the bar tells apart.
enum PackageKitStatus : unsigned {
  kStatusWait = 1,
  kStatusRefreshCache = 7,
  kStatusDownload = 8,
  kStatusInstall = 9,
  kStatusUpdate = 10,
  kStatusCleanup = 11,
  kStatusDownloadUpdateinfo = 25,
  kStatusWaitingForLock = 30,
};

class ProgressBar {
 public:
  // The daemon's status changed; the next step if what is shown changes.
  std::optional<InstallStep> status(unsigned status);
  // The daemon's percentage for the current part (101: not known).
  std::optional<InstallStep> percentage(unsigned percent);
  // The call ended well: full.
  std::optional<InstallStep> done();

 private:
  enum class Part { refresh, prepare, download, install };
  std::optional<InstallStep> show();

  Part part_ = Part::prepare;
  bool waiting_ = false;
  int bar_ = 0;
  std::optional<InstallStep> shown_;
};

}  // namespace platform::linux_packagekit
