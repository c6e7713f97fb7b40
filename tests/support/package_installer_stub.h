// A package manager for tests: answers as told, reports the percentages it is given and records the files it
// was handed together with their bytes at that moment.
#pragma once

#include "platform/package_installer.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class PackageInstallerStub : public platform::PackageInstaller {
 public:
  platform::InstallResult answer;
  std::vector<platform::InstallStep> steps{{platform::InstallPhase::installing, 40},
                                           {platform::InstallPhase::installing, 100}};

  platform::InstallResult install_packages(const std::vector<std::string>&, const platform::InstallProgress&) override {
    return util::err("not asked for in these tests");
  }
  platform::InstallResult install_files(const std::vector<std::filesystem::path>& files,
                                        const platform::InstallProgress& progress) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& f : files) handed_.push_back({f, read_file(f)});
    }
    for (const auto& s : steps) progress(s);
    return answer;
  }

  struct Handed {
    std::filesystem::path file;
    std::string bytes;
  };
  std::vector<Handed> handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }

 private:
  std::mutex mutex_;
  std::vector<Handed> handed_;
};

}  // namespace testsupport
