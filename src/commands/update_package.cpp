/*
 * Fetches an update package into a private folder, decides whether it may be installed and opens
 * it with the desktop's handler. The caller first tests the address with is_allowed_download, then
 * calls download_package, whose DownloadedPackage owns both folder and file, so dropping it on an
 * error removes them. accept_update_package then checks the signature, and after it the package's
 * name and versions through the dpkg tools. hand_to_installer comes last, because it keeps the
 * file on disk whatever happens next.
 */
#include "commands/update_package.h"

#include "commands/updates.h"
#include "util/http.h"
#include "util/log.h"
#include "util/minisign.h"
#include "util/process.h"
#include "util/path_text.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace commands {
namespace {

constexpr const char* kSignatureRefused =
    "Update refused: the package's signature does not match, so it was not installed.";

// A tiny file answered instead of the package must not pass for it; a stalled server must not hold a task.
util::http::Options download_options() {
  util::http::Options o = util::http::service_options();
  o.stay_on_origin = true;
  o.max_body_bytes = kMaxPackageBytes;
  return o;
}

util::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal interrupted the call before it wrote a byte, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err(std::strerror(errno));
    // One write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A field of the package file, as the package manager will record it.
util::Result<std::string> package_field(const std::filesystem::path& file, const char* field) {
  // A missing tool gives not_found and a file that dpkg-deb rejects gives damaged;
  // check_update_package reports both as damaged and refuses the package.
  auto tool = util::process::find_program("dpkg-deb");
  if (!tool) return util::err("dpkg-deb is not installed", util::ErrorKind::not_found);
  auto out = util::process::run({tool->string(), "--field", file.string(), field});
  if (!out.ok()) return std::move(out).take_error();
  if (!out->success()) return util::err(std::string(util::trim(out->err)), util::ErrorKind::damaged);
  return std::string(util::trim(out->out));
}

// The version dpkg has installed of `name`; empty when it is not installed (or dpkg is not there).
std::string installed_version(const std::string& name) {
  // Every failure here gives an empty string, which makes check_update_package skip the comparison
  // with the installed version instead of refusing the update.
  auto tool = util::process::find_program("dpkg-query");
  if (!tool) return {};
  auto out = util::process::run({tool->string(), "--show", "--showformat=${db:Status-Abbrev}${Version}", name});
  if (!out.ok() || !out->success()) return {};
  const std::string text(util::trim(out->out));
  // "ii 0.2.0": installed; "un", "rc" and the like leave no version behind.
  if (text.rfind("ii", 0) != 0) return {};
  // Takes what follows the first space: "ii 0.2.0" is cut at index 2 to " 0.2.0" and trimmed to
  // "0.2.0". Text without a space gives an empty version.
  return std::string(util::trim(text.substr(text.find(' ') == std::string::npos ? text.size() : text.find(' '))));
}

// Debian's own ordering of versions (epochs, revisions, "~"), through dpkg.
bool debian_newer(const std::string& a, const std::string& b) {
  if (auto tool = util::process::find_program("dpkg")) {
    auto out = util::process::run({tool->string(), "--compare-versions", a, "gt", b});
    // dpkg answers 0 for true and 1 for false. Another exit code means the comparison itself
    // failed, so the program's own version_is_newer decides then, as it does when dpkg is not
    // found. The test is strict: equal versions are not newer.
    if (out.ok() && out->exited && (out->exit_code == 0 || out->exit_code == 1)) return out->exit_code == 0;
  }
  return version_is_newer(a, b);
}

// "0.2.0" is released as the package version "0.2.0" or with a packaging revision, "0.2.0-1".
bool is_release(const std::string& package_version, const std::string& offered) {
  // The "-" is part of the prefix, so for the offer "0.2.0" the version "0.2.0-1" passes, while
  // "0.2.01" and "0.2.0~rc1" do not.
  return package_version == offered || package_version.rfind(offered + "-", 0) == 0;
}

}  // namespace

util::Status check_update_package(const DownloadedPackage& package, const std::string& package_name,
                                  const std::string& running_version, const std::string& offered) {
  // Only the package is signed, not the description that names its version: an older signed package offered
  // as a newer release would otherwise install, and the restart would bring back an old version.
  auto version = package_field(package.file(), "Version");
  if (!version.ok()) return util::err("Update refused: its version cannot be read: " + version.error(), util::ErrorKind::damaged);
  if (!package_name.empty()) {
    auto name = package_field(package.file(), "Package");
    if (!name.ok()) return util::err("Update refused: its name cannot be read: " + name.error(), util::ErrorKind::damaged);
    if (*name != package_name)
      return util::err("Update refused: the package is " + *name + ", not " + package_name, util::ErrorKind::damaged);
  }
  if (!offered.empty() && !is_release(*version, offered))
    return util::err("Update refused: the package holds version " + *version + ", not " + offered,
                     util::ErrorKind::damaged);
  if (!debian_newer(*version, running_version))
    return util::err("Update refused: version " + *version + " is not newer than this version, " + running_version,
                     util::ErrorKind::damaged);
  if (!package_name.empty()) {
    // The program may still be running an older version than the one on disk. With 0.2.0 running
    // and 0.3.0 installed, a package of 0.2.5 passes the test above but would be a downgrade, and
    // is refused here.
    const std::string installed = installed_version(package_name);
    if (!installed.empty() && !debian_newer(*version, installed))
      return util::err("Update refused: version " + *version + " is not newer than the installed " + installed,
                       util::ErrorKind::damaged);
  }
  return {};
}

util::Status accept_update_package(const DownloadedPackage& package, const std::string& signature,
                                   const std::string& public_key, const std::string& package_name,
                                   const std::string& running_version, const std::string& offered) {
  // The signature goes first, so on this path dpkg-deb reads the file only after its signature has
  // matched.
  if (auto verified = verify_package(package, signature, public_key); !verified.ok()) return verified;
  return check_update_package(package, package_name, running_version, offered);
}

bool is_allowed_download(const std::string& url, const std::string& origin) {
  const std::string own = util::http::origin_of(url);
  // Without the empty test, two addresses that both have no origin would compare as equal.
  if (own.empty() || own != util::http::origin_of(origin)) return false;
  return url.rfind("https://", 0) == 0 || util::http::is_loopback_http(url);
}

std::string package_file_name(const std::string& url) {
  // Without a "/", rfind gives npos and adding 1 wraps to 0, so the whole text is the segment. The
  // result holds no "/", so it stays a single name inside the folder, and the fixed prefix keeps
  // it from being empty when the address ends in "/".
  std::string segment = url.substr(url.rfind('/') + 1);
  return "lirvex-update-" + segment.substr(0, segment.find('?'));
}

DownloadedPackage::DownloadedPackage(util::PrivateFolder folder, std::filesystem::path file)
    : folder_(std::move(folder)), file_(std::move(file)) {}

util::Result<DownloadedPackage> download_package(const std::string& url, const std::string& file_name,
                                                 const DownloadProgress& progress) {
  auto folder = util::PrivateFolder::create(kUpdateFolderPrefix);
  if (!folder.ok()) return util::err("Could not save update: " + folder.error());
  // The path is read before the next statement moves the folder into the package. From there on
  // each early return drops the package, and the folder with it.
  const std::filesystem::path file = folder->path() / file_name;
  DownloadedPackage package(std::move(folder).value(), file);

  // O_EXCL makes the open fail if the name already exists, O_NOFOLLOW refuses a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  util::UniqueFd fd(::open(package.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return util::err("Could not save update: " + std::string(std::strerror(errno)));

  long status = 0;
  std::optional<std::string> write_error;
  util::http::Request request;
  request.url = url;
  request.options = download_options();
  // Records the status for the sink below, which discards bytes while it is outside 200 to 299.
  // Progress starts for a successful answer alone, so an error page never shows as a download.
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
  // Tested before the response: a failed write also makes the sink return false, and the user
  // should hear of the disk error, not of the broken transfer it leads to.
  if (write_error) return util::err("Could not save update: " + *write_error);
  if (!response.ok()) return util::err("Download failed: " + response.error());
  if (!response->success()) {
    std::string phrase(util::http::reason_phrase(response->status));
    return util::err("Download failed (" + std::to_string(response->status) + (phrase.empty() ? "" : " " + phrase) +
                     ")");
  }
  // Some write errors, such as a full disk, may surface no earlier than here. Both calls must
  // succeed before the file counts as complete and is passed on to be verified.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    return util::err("Could not save update: " + std::string(std::strerror(errno)));
  }
  return package;
}

util::Status verify_package(const DownloadedPackage& package, const std::string& signature,
                            const std::string& public_key) {
  // A key that cannot be parsed refuses the package before its signature is looked at, with a
  // message about the configuration rather than about the package.
  auto key = util::minisign::parse_public_key(public_key);
  if (!key.ok()) return util::err("Update refused: no valid update key is configured");
  auto verified = util::minisign::verify_file(*key, signature, package.file());
  // The checker's words ("malformed signature") say nothing to people: they follow as details.
  if (!verified.ok())
    return util::err(std::string(kSignatureRefused) + "\n\nDetails: " + verified.error(), util::ErrorKind::damaged);
  return {};
}

util::Status hand_to_installer(AppHandle& app, DownloadedPackage& package) {
  // Verified by now: it stays even when it cannot be opened.
  package.keep();
  // The path need not be valid UTF-8, so it is made printable before it goes into a message for
  // people.
  const std::string left_at = "No program on this computer opens the update package. It was checked and left at " +
                              util::lossy_utf8(package.file().string()) + ": install it from there with your "
                              "system's software tool, or download Lirvex again.";
  if (!app.opener) return util::err(left_at, util::ErrorKind::not_found);
  auto opened = app.opener->open_path(package.file());
  if (!opened.ok()) {
    // Nothing handles the package: show it, so the user can install it by hand.
    if (!app.opener->reveal(package.file()).ok()) {
      util::log::write("updates", "the update package could not be opened: " + opened.error());
      return util::err(left_at, util::ErrorKind::not_found);
    }
  }
  return {};
}

}  // namespace commands
