/*
 * Checks whether a newer release is announced for this platform and, in a separate command,
 * downloads a package and opens it with the installer. The check starts from a result that
 * describes the running version and overwrites it with what the service sent, so a failed request
 * still yields a complete result. The install does not rely on an earlier check: it takes an
 * address from its caller and tests that address itself. Its steps run in a fixed order, from
 * address to signature, package, acceptance and installer, and a failure at one step ends the
 * command before the next.
 */
#include "commands/updates.h"

#include "config/version.h"
#include "commands/update_package.h"
#include "commands/updater.h"
#include "util/http.h"
#include "util/json.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <cstdint>
#include <vector>

namespace commands {
namespace {

// Splits at the dots and keeps the leading digits of each piece: "v1.10.3-rc2" gives 1, 10, 3. The
// list has at least one entry, because empty text still produces one piece that counts as 0.
std::vector<uint64_t> version_numbers(std::string_view text) {
  text = util::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<uint64_t> numbers;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, because unsigned arithmetic would wrap silently. value * 10 +
      // digit fits exactly when value is at most (UINT64_MAX - digit) / 10.
      if (value > (UINT64_MAX - digit) / 10) {  // too large to read: counts as 0
        value = 0;
        break;
      }
      value = value * 10 + digit;
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

// A missing member and one that is not a string both read as empty text. Use has_text first where
// that differs from an empty string that was really sent.
std::string member_text(const util::Json& j, const char* pointer) {
  const auto p = util::Json::json_pointer(pointer);
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : std::string();
}

// Lets check_for_updates keep a default when the member is absent, which member_text alone cannot
// show.
bool has_text(const util::Json& j, const char* pointer) {
  const auto p = util::Json::json_pointer(pointer);
  return j.contains(p) && j.at(p).is_string();
}

// The signature sits beside the package: its path with ".sig" appended, the query kept.
std::string signature_url(const std::string& url) {
  // The suffix belongs to the path, so it goes in front of the query: "/app.deb?k=1" becomes
  // "/app.deb.sig?k=1".
  size_t query = url.find('?');
  if (query == std::string::npos) return url + ".sig";
  return url.substr(0, query) + ".sig" + url.substr(query);
}

}  // namespace

std::string to_json(const UpdateCheckResult& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["current_version"] = r.current_version;
  j["latest_version"] = r.latest_version;
  j["update_available"] = r.update_available;
  j["check_failed"] = r.check_failed;
  j["notes"] = r.notes;
  j["download_url"] = r.download_url;
  return util::json_dump(j);
}

bool version_is_newer(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> x = version_numbers(a), y = version_numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // The shorter list is padded with zeros, so "1.2" and "1.2.0" are equal and neither is newer.
    // Pieces compare as numbers: 1.10 is newer than 1.9 because 10 > 9.
    const uint64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l > r;
  }
  return false;
}

util::Result<std::string> get_app_version(AppHandle& /*app*/) { return std::string(config::version()); }

util::Result<UpdateCheckResult> check_for_updates(AppHandle& app) {
  const std::string& base = app.state->session->api_base();
  UpdateCheckResult result;
  // These defaults hold for the early returns below and for members the answer leaves out.
  result.current_version = config::version();
  result.latest_version = config::version();
  result.download_url = base + "/download";

  util::http::ServiceClient client(base);
  auto response = client.get(std::string("/api/desktop/updates/") + kUpdateOs + "/" + kUpdateArch + "/" + config::version());
  // "No content": nothing newer is announced.
  if (response.ok() && response->status == 204) {
    result.notes = "You are on the latest Lirvex Desktop version.";
    return result;
  }
  // Covers both no response at all and a response with an error status. Both return a normal
  // result, with latest_version still equal to current_version and update_available false; the
  // wording of the notes tells them apart.
  if (!response.ok() || !response->success()) {
    result.check_failed = true;
    result.notes = response.ok() ? "Could not reach update server."
                                 : "Could not reach update server. Try again when you are online.";
    return result;
  }
  util::Json answer;
  std::string error;
  if (!util::json_parse(response->body, answer, &error)) return util::err("error decoding response body: " + error);

  // Without a version in the answer, latest_version stays the running one and the comparison below
  // finds no update.
  if (has_text(answer, "/version")) result.latest_version = member_text(answer, "/version");
  result.notes = member_text(answer, "/notes");
  // With this build's words the pointer is "/platforms/linux-x86_64/url". A "/" or "~" in either
  // constant would change its meaning, since JSON pointers treat both specially.
  const std::string platform = std::string("/platforms/") + kUpdateOs + "-" + kUpdateArch + "/url";
  if (has_text(answer, platform.c_str())) result.download_url = member_text(answer, platform.c_str());
  // The service's answer alone does not make an update: if it names 1.3.0 while 1.4.0 runs, this
  // is false.
  result.update_available = version_is_newer(result.latest_version, result.current_version);
  if (result.notes.empty() && !result.update_available) {
    result.notes = "You are on the latest Lirvex Desktop version.";
  }
  return result;
}

util::Result<std::string> install_desktop_update(AppHandle& app, std::string download_url) {
  const std::string url(util::trim(download_url));
  // Must come before the signature request, which is already sent to an address built from this
  // one.
  if (!is_allowed_download(url, app.state->session->api_base())) return util::err("Invalid download URL");
  const std::string file_name = package_file_name(url);

  // The signature first: without one nothing is downloaded, let alone opened.
  util::http::Request sig_request;
  sig_request.url = signature_url(url);
  sig_request.options = util::http::service_options();
  sig_request.options.stay_on_origin = true;
  // Limits the signature answer to 65536 bytes.
  sig_request.options.max_body_bytes = 64 * 1024;
  auto signature = util::http::send(sig_request);
  if (!signature.ok()) return util::err("Download failed: " + signature.error());
  // An error status of whatever kind refuses the update, so a server error gives the same message
  // as a missing signature.
  if (!signature->success()) return util::err("Update refused: the installer has no signature");

  auto package = download_package(url, file_name);
  if (!package.ok()) return std::move(package).take_error();
  const std::string public_key = app.updater ? app.updater->public_key() : std::string();
  const std::string name = app.updater ? app.updater->package_name() : std::string();
  // The downloaded package must pass here before hand_to_installer sees it. Moving the hand-over
  // above this check would open a package whose signature was not yet compared.
  if (auto accepted = accept_update_package(*package, signature->body, public_key, name, config::version(), {});
      !accepted.ok()) {
    return std::move(accepted).take_error();
  }
  if (auto opened = hand_to_installer(app, *package); !opened.ok()) return std::move(opened).take_error();
  return installer_opened_text(file_name);
}

std::string installer_opened_text(const std::string& file_name) {
  return "Downloaded " + util::lossy_utf8(file_name) + ". Open the installer to finish updating, then quit this app.";
}

}  // namespace commands
