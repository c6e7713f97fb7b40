// platform::linux_packagekit::PackageKitInstaller: installs through PackageKit on the system bus (GIO's D-Bus
// client), so the desktop's authorization agent asks the user. Each call runs on its own main context, so
// several installs may run at once on different threads.
#pragma once

#include "platform/package_installer.h"

#include <string>

namespace platform::linux_packagekit {

class PackageKitInstaller : public platform::PackageInstaller {
 public:
  // An empty address means the system bus; tests pass the address of a private bus.
  explicit PackageKitInstaller(std::string bus_address = {});

  InstallResult install_packages(const std::vector<std::string>& names, const InstallProgress& progress) override;
  InstallResult install_files(const std::vector<std::filesystem::path>& files,
                              const InstallProgress& progress) override;

 private:
  std::string bus_address_;
};

}  // namespace platform::linux_packagekit
