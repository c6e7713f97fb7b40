// platform::linux_packagekit::PackageKitInstaller: installs through PackageKit on the system bus (GIO's D-Bus
// client), so the desktop's authorization agent asks the user. Each call runs on its own main context, so
// several installs may run at once on different threads.
#pragma once

#include "platform/package_installer.h"

#include <chrono>
#include <string>

namespace platform::linux_packagekit {

// A transaction that reports nothing for this long (a password prompt nobody answers, a daemon that stopped
// talking) is cancelled, so that it cannot hold the install for good.
inline constexpr std::chrono::minutes kQuietLimit{10};

class PackageKitInstaller : public platform::PackageInstaller {
 public:
  // An empty address means the system bus; tests pass the address of a private bus.
  explicit PackageKitInstaller(std::string bus_address = {}, std::chrono::milliseconds quiet_limit = kQuietLimit);

  InstallResult install_packages(const std::vector<std::string>& names, const InstallProgress& progress) override;
  InstallResult install_files(const std::vector<std::filesystem::path>& files,
                              const InstallProgress& progress) override;

 private:
  std::string bus_address_;
  std::chrono::milliseconds quiet_limit_;
};

}  // namespace platform::linux_packagekit
