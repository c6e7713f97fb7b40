/*
 * Builds a small ext4 image in the temporary folder, loop-mounts it, switches on case folding for
 * one directory and probes the result. The first step that fails records its reason and ends the
 * construction, so ready() is true only when every step passed. The destructor detaches the mount.
 */
#include "support/case_insensitive_folder.h"

#include "util/process.h"

#include <sys/mount.h>

#include <vector>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Empty when the program ran and succeeded, else what went wrong.
std::string run(const std::vector<std::string>& argv) {
  auto out = util::process::run(argv);
  if (!out.ok()) return argv[0] + ": " + out.error();
  if (!out.value().success()) return argv[0] + " failed: " + out.value().err;
  return {};
}

}  // namespace

CaseInsensitiveFolder::CaseInsensitiveFolder() : mount_point_(dir_ / "mnt") {
  const fs::path image = dir_ / "casefold.img";
  fs::create_directories(mount_point_);
  write_file(image, "");
  std::error_code ec;
  // Stretches the empty file to 16 MiB (16 << 20 = 16777216 bytes), the size mkfs.ext4 then gives
  // the file system.
  fs::resize_file(image, 16 << 20, ec);
  if (ec) {
    why_not_ = "no image file: " + ec.message();
    return;
  }
  for (const char* tool : {"mkfs.ext4", "mount", "umount", "chattr"}) {
    if (!util::process::find_program(tool)) {
      why_not_ = std::string(tool) + " is not installed";
      return;
    }
  }
  if (auto failed = run({"mkfs.ext4", "-q", "-F", "-O", "casefold", image.string()}); !failed.empty()) {
    why_not_ = failed;
    return;
  }
  if (auto failed = run({"mount", "-o", "loop", image.string(), mount_point_.string()}); !failed.empty()) {
    why_not_ = "cannot mount a case-folding ext4 image here (" + failed + ")";
    return;
  }
  // Set before the steps that can still fail, so the destructor unmounts even when chattr does not
  // succeed.
  mounted_ = true;
  folder_ = mount_point_ / "folder";
  fs::create_directories(folder_);
  // ext4 accepts +F only on an empty directory, hence before the probe is written.
  if (auto failed = run({"chattr", "+F", folder_.string()}); !failed.empty()) {
    why_not_ = failed;
    return;
  }
  // Only a folder that really folds case serves the test.
  write_file(folder_ / "probe", "x");
  if (!fs::exists(folder_ / "PROBE", ec)) why_not_ = "the folder does not ignore case";
  fs::remove(folder_ / "probe", ec);
}

CaseInsensitiveFolder::~CaseInsensitiveFolder() {
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
