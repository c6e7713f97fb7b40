// platform::PackageInstaller: the system's package manager, with the desktop's own authorization prompt.
// The desktop module provides it; without one (the MCP mode, a machine without the service) the caller tells
// the user the command to run by hand. Every call blocks until the transaction ends: call it from a worker.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// What the package manager is doing, in the words a person is shown.
enum class InstallPhase {
  waiting,      // another install holds the package manager
  downloading,
  installing,
  refreshing,   // the package lists are brought up to date
};
// The word the page matches ("waiting", "downloading", ...).
inline const char* phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::waiting: return "waiting";
    case InstallPhase::downloading: return "downloading";
    case InstallPhase::refreshing: return "refreshing";
    case InstallPhase::installing: break;
  }
  return "installing";
}
// What a person reads.
inline const char* phase_label(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::waiting: return "Waiting for another install";
    case InstallPhase::downloading: return "Downloading";
    case InstallPhase::refreshing: return "Refreshing package lists";
    case InstallPhase::installing: break;
  }
  return "Installing";
}

struct InstallStep {
  InstallPhase phase = InstallPhase::installing;
  int percent = 0;  // of the whole call, 0 to 100; never falls
};
// Each change, from the calling thread.
using InstallProgress = std::function<void(const InstallStep& step)>;

// Success, or an error whose kind says why: not_found (no package manager answered), invalid_input (it knows no
// such package, or not the packages a file depends on), refused (the user did not authorize it), busy (another
// install holds the lock), network, cancelled, full_disk, damaged, other. The message is the package manager's
// own text, for the details.
using InstallResult = util::Status;

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Finds the distribution packages by name and installs those not installed yet, in one transaction.
  virtual InstallResult install_packages(const std::vector<std::string>& names, const InstallProgress& progress) = 0;
  // Installs package files from disk (the caller has verified them).
  virtual InstallResult install_files(const std::vector<std::filesystem::path>& files,
                                      const InstallProgress& progress) = 0;
};

}  // namespace platform
