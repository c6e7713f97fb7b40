// commands: the one road of a downloaded installer: fetched from an allowed origin into a private folder,
// its minisign signature checked, and only then handed to the system's package installer.
#pragma once

#include "commands/app_handle.h"
#include "util/private_folder.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The private folders that downloaded installers are put in: "{prefix}XXXXXX" in the system temporary folder.
inline constexpr std::string_view kUpdateFolderPrefix = "lirvex-update-";

// An installer larger than this is refused while it downloads.
inline constexpr size_t kMaxPackageBytes = size_t{1} << 30;

// True for an address on `origin` that is https, or http to a loopback host (local fakes).
bool is_allowed_download(const std::string& url, const std::string& origin);

// "lirvex-update-" and the address's last "/"-separated segment, cut before its query.
std::string package_file_name(const std::string& url);

// A downloaded file in a folder of its own (created exclusively, owner only). Dropped with its folder unless
// kept, so a download that fails or does not verify leaves nothing behind.
class DownloadedPackage {
 public:
  DownloadedPackage(util::PrivateFolder folder, std::filesystem::path file);
  DownloadedPackage(DownloadedPackage&& other) noexcept = default;
  DownloadedPackage& operator=(DownloadedPackage&&) = delete;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Leaves the file in place for the installer.
  void keep() { folder_.keep(); }

 private:
  util::PrivateFolder folder_;
  std::filesystem::path file_;
};

struct DownloadProgress {
  std::function<void(std::optional<uint64_t> total)> started;
  std::function<void(size_t bytes)> received;
};

// Streams `url` into "{temp}/lirvex-update-XXXXXX/{file_name}", following redirects only within the address's
// origin. Errors: "Download failed: {}", "Download failed ({status} {reason})", "Could not save update: {}".
util::Result<DownloadedPackage> download_package(const std::string& url, const std::string& file_name,
                                                 const DownloadProgress& progress = {});

// Checks the package against the configured public key; the error says why it was refused.
util::Status verify_package(const DownloadedPackage& package, const std::string& signature,
                            const std::string& public_key);

// Refuses a Debian package that is not this application's (`package_name`, from the configuration; empty: not
// checked) or that would not move it forward: its version must be newer than `running_version` and than the
// version dpkg has installed, and be the release `offered` (empty: none announced) or a packaging of it.
util::Status check_update_package(const DownloadedPackage& package, const std::string& package_name,
                                  const std::string& running_version, const std::string& offered);

// The one check of a downloaded update, on every road and whatever its address looks like: the signature, then
// check_update_package.
util::Status accept_update_package(const DownloadedPackage& package, const std::string& signature,
                                   const std::string& public_key, const std::string& package_name,
                                   const std::string& running_version, const std::string& offered);

// Opens the package with its default handler (the package installer), else shows it in the file manager.
// When nothing opens it, the error says where the verified package was left (the opener's text is logged).
util::Status hand_to_installer(AppHandle& app, DownloadedPackage& package);

}  // namespace commands
