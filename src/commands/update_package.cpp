#include "commands/update_package.h"

#include "util/http.h"
#include "util/minisign.h"
#include "util/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace commands {
namespace {

// A tiny file answered instead of the package must not pass for it; a stalled server must not hold a task.
util::http::Options download_options() {
  util::http::Options o = util::http::service_options();
  o.stay_on_origin = true;
  return o;
}

util::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err(std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool is_allowed_download(const std::string& url, const std::string& origin) {
  const std::string own = util::http::origin_of(url);
  if (own.empty() || own != util::http::origin_of(origin)) return false;
  return url.rfind("https://", 0) == 0 || util::http::is_loopback_http(url);
}

std::string package_file_name(const std::string& url) {
  std::string segment = url.substr(url.rfind('/') + 1);
  return "lirvex-update-" + segment.substr(0, segment.find('?'));
}

DownloadedPackage::DownloadedPackage(util::PrivateFolder folder, std::filesystem::path file)
    : folder_(std::move(folder)), file_(std::move(file)) {}

util::Result<DownloadedPackage> download_package(const std::string& url, const std::string& file_name,
                                                 const DownloadProgress& progress) {
  auto folder = util::PrivateFolder::create(kUpdateFolderPrefix);
  if (!folder.ok()) return util::err("Could not save update: " + folder.error());
  const std::filesystem::path file = folder->path() / file_name;
  DownloadedPackage package(std::move(folder).value(), file);

  util::UniqueFd fd(::open(package.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return util::err("Could not save update: " + std::string(std::strerror(errno)));

  long status = 0;
  std::optional<std::string> write_error;
  util::http::Request request;
  request.url = url;
  request.options = download_options();
  request.on_response = [&](long s, std::optional<uint64_t> length) {
    status = s;
    if (s >= 200 && s < 300 && progress.started) progress.started(length);
  };
  request.sink = [&](std::string_view bytes) {
    if (status < 200 || status >= 300) return true;  // an error page is not the package
    if (auto w = write_all(fd.get(), bytes); !w.ok()) {
      write_error = w.error();
      return false;
    }
    if (progress.received) progress.received(bytes.size());
    return true;
  };
  auto response = util::http::send(request);
  if (write_error) return util::err("Could not save update: " + *write_error);
  if (!response.ok()) return util::err("Download failed: " + response.error());
  if (!response->success()) {
    std::string phrase(util::http::reason_phrase(response->status));
    return util::err("Download failed (" + std::to_string(response->status) + (phrase.empty() ? "" : " " + phrase) +
                     ")");
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    return util::err("Could not save update: " + std::string(std::strerror(errno)));
  }
  return package;
}

util::Status verify_package(const DownloadedPackage& package, const std::string& signature,
                            const std::string& public_key) {
  auto key = util::minisign::parse_public_key(public_key);
  if (!key.ok()) return util::err("Update refused: no valid update key is configured");
  auto verified = util::minisign::verify_file(*key, signature, package.file());
  if (!verified.ok()) return util::err("Update refused: " + verified.error());
  return {};
}

util::Status hand_to_installer(AppHandle& app, DownloadedPackage& package) {
  // Verified by now: it stays even when it cannot be opened.
  package.keep();
  if (!app.opener) return util::err("Could not open installer: no opener on this system");
  auto opened = app.opener->open_path(package.file());
  if (!opened.ok()) {
    // Nothing handles the package: show it, so the user can install it by hand.
    if (!app.opener->reveal(package.file()).ok()) return util::err("Could not open installer: " + opened.error());
  }
  return {};
}

}  // namespace commands
