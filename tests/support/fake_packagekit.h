// A private D-Bus daemon for one test, optionally with the stand-in PackageKit (fake_packagekit.py) on it.
// Both processes end with the object. Start-up waits for the daemon's address and the fake's "ready" line,
// never for a fixed time.
#pragma once

#include "support/temp_dir.h"
#include "util/json.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start (the constructor has reported the failure).
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

class FakePackageKit {
 public:
  // Starts the bus and the fake with an empty package list and the outcome "success".
  FakePackageKit();
  ~FakePackageKit();
  FakePackageKit(const FakePackageKit&) = delete;
  FakePackageKit& operator=(const FakePackageKit&) = delete;

  bool running() const { return pid_ > 0 && !bus_.address().empty(); }
  const std::string& address() const { return bus_.address(); }
  // Where installed packages' tools appear.
  std::filesystem::path tool_dir() const { return bus_.folder() / "tools"; }

  // The fake's settings (see fake_packagekit.py); "tool_dir" and "log" are filled in when missing.
  void configure(util::Json config);
  // One JSON object per call the fake received, in order.
  std::vector<util::Json> calls() const;

 private:
  PrivateBus bus_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
