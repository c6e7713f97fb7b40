// platform::PackageInstaller: the system's package manager, with the desktop's own authorization prompt.
// The desktop module provides it; without one (the MCP mode, a machine without the service) the caller tells
// the user the command to run by hand. Every call blocks until the transaction ends: call it from a worker.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

enum class InstallOutcome {
  installed,      // the transaction succeeded (or there was nothing left to install)
  not_available,  // no package manager answered
  declined,       // the user did not authorize it
  failed,         // the package manager's own reason is in the message
};

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::failed;
  std::string message;  // empty when installed
  bool ok() const { return outcome == InstallOutcome::installed; }
};

// The transaction's percentage, 0 to 100, each value once, from the calling thread.
using InstallProgress = std::function<void(int percent)>;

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
