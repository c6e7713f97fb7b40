// An in-process stand-in for the system's package manager: answers with a chosen outcome, reports the
// percentages 0, 50 and 100 while installing, and on success puts each package's programs into a folder.
#pragma once

#include "platform/package_installer.h"
#include "support/media_machine.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct FakePackageInstaller : platform::PackageInstaller {
  platform::InstallResult outcome;  // success, or the error every call answers
  // Packages the archive does not have: a call naming one fails as the real daemon's does.
  std::vector<std::string> unknown;
  std::filesystem::path tool_dir;
  // package -> (program name, its body)
  std::map<std::string, std::pair<std::string, std::string>> programs;
  std::vector<std::vector<std::string>> asked;

  platform::InstallResult install_packages(const std::vector<std::string>& names,
                                           const platform::InstallProgress& progress) override {
    asked.push_back(names);
    for (const auto& n : names)
      for (const auto& u : unknown)
        if (n == u)
          return util::err("The package manager does not know the package " + u + ".", util::ErrorKind::invalid_input);
    if (outcome.ok()) {
      for (int p : {0, 50, 100})
        if (progress) progress({platform::InstallPhase::installing, p});
      for (const auto& n : names)
        if (auto it = programs.find(n); it != programs.end()) make_program(tool_dir / it->second.first, it->second.second);
    }
    return outcome;
  }
  platform::InstallResult install_files(const std::vector<std::filesystem::path>&,
                                        const platform::InstallProgress&) override {
    return util::err("not used here");
  }
};

}  // namespace testsupport
