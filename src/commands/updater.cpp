/*
 * Finds, downloads and installs newer releases for the page, which refers to each offer by a
 * numeric id. check asks the endpoints and stores an offer in checked_, download adds its verified
 * package, and install takes that package out again, so the three must run in this order for one
 * id. install tries the package manager first and falls back to opening the file with the
 * desktop's handler. mutex_ guards the offers, the latest id and the last folder handed over;
 * network transfers and installation run without it.
 */
#include "commands/updater.h"

#include "auth/supabase.h"
#include "commands/app_handle.h"
#include "commands/updates.h"
#include "util/http.h"
#include "util/process.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <system_error>
#include <utility>

#ifndef LIRVEX_UPDATER_PUBKEY
#define LIRVEX_UPDATER_PUBKEY ""
#endif

namespace commands {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string text_at(const util::Json& j, const char* key) {
  // A missing key, a value that is not a string and a non-object all give an empty string, so
  // callers have a single case to test for.
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Progress reaches the page in steps of this size at least: a large package would flood it otherwise.
constexpr size_t kProgressStep = 256 * 1024;

// Wraps every progress event in the same envelope; the id lets the page tell which update an event
// belongs to.
void emit_progress(AppHandle& app, uint32_t rid, const char* event, util::OrderedJson data) {
  util::OrderedJson j = util::OrderedJson::object();
  j["rid"] = rid;
  j["event"] = event;
  j["data"] = std::move(data);
  app.emit(kUpdaterProgressEvent, util::json_dump(j));
}

// The dialog's "Installing" event: the phase by name, one rising percentage and, on failure, the details.
void emit_install_step(AppHandle& app, uint32_t rid, const platform::InstallStep& step) {
  util::OrderedJson data = util::OrderedJson::object();
  data["message"] = platform::phase_label(step.phase);
  data["percent"] = step.percent;
  data["phase"] = platform::phase_name(step.phase);
  emit_progress(app, rid, "Installing", std::move(data));
}

// Why the package manager did not install the update, in plain words.
std::string install_failure(const platform::InstallResult& r) {
  // Sorts failures by error kind, not by the package manager's text, which install sends
  // separately as "detail". Kinds without a case of their own get the general sentence.
  switch (r.error_kind()) {
    case util::ErrorKind::refused: return "The update was not authorized.";
    case util::ErrorKind::busy:
      return "Another install is using the package manager. Wait until it finishes, then try the update again.";
    case util::ErrorKind::invalid_input:
      return "The update needs packages your system's software sources do not offer.";
    case util::ErrorKind::network:
      return "Packages the update needs could not be downloaded. Check the internet connection and try again.";
    case util::ErrorKind::full_disk: return "There is not enough free disk space to install the update.";
    case util::ErrorKind::cancelled: return "The update was cancelled.";
    default: return "The package manager could not install the update.";
  }
}

}  // namespace

std::string fill_endpoint(const std::string& endpoint, const std::string& current_version) {
  std::string url = endpoint;
  replace_all(url, "{{target}}", kUpdateOs);
  replace_all(url, "{{arch}}", kUpdateArch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

Updater::Updater(std::vector<std::string> endpoints, std::string public_key, std::string current_version,
                 std::string package_name)
    : endpoints_(std::move(endpoints)),
      public_key_(std::move(public_key)),
      current_version_(std::move(current_version)),
      package_name_(std::move(package_name)) {}

std::shared_ptr<Updater> Updater::from_plugins(const util::Json& plugins, const std::string& current_version,
                                               const std::string& api_base, const std::string& package_name) {
  const std::string site = util::http::origin_of(auth::supabase::kDefaultApiBase);
  const util::Json none = util::Json::object();
  // Falls back to an empty object, so a configuration without an "updater" member gives an Updater
  // without endpoints, whose check answers an error.
  const util::Json& conf = plugins.is_object() && plugins.contains("updater") ? plugins["updater"] : none;
  std::vector<std::string> endpoints;
  if (conf.contains("endpoints") && conf["endpoints"].is_array()) {
    for (const auto& e : conf["endpoints"]) {
      if (!e.is_string()) continue;
      std::string endpoint = e.get<std::string>();
      // The origin must match and the text must also literally begin with it, because the next
      // line cuts off exactly site.size() characters. The path and the {{...}} placeholders after
      // that point are kept as they are.
      if (util::http::origin_of(endpoint) == site && endpoint.rfind(site, 0) == 0) {
        endpoint = api_base + endpoint.substr(site.size());
      }
      endpoints.push_back(std::move(endpoint));
    }
  }
  std::string key = LIRVEX_UPDATER_PUBKEY;
  if (key.empty()) key = text_at(conf, "pubkey");
  return std::make_shared<Updater>(std::move(endpoints), std::move(key), current_version, package_name);
}

util::Result<std::optional<UpdateOffer>> Updater::fetch_offer(const std::string& endpoint) const {
  const std::string url = fill_endpoint(endpoint, current_version_);
  // Comparing the address with itself makes the origin test pass for any address that has one,
  // which leaves the scheme rule: https, or http to a loopback host.
  if (!is_allowed_download(url, url)) return util::err("Update endpoint must be https: " + url);
  util::http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.options = util::http::service_options();
  request.options.stay_on_origin = true;
  request.options.max_body_bytes = 1024 * 1024;
  auto response = util::http::send(request);
  if (!response.ok()) return util::err("Could not reach update server: " + response.error());
  // 204 means that there is no update. It is an empty success, not an error, so check stops here
  // and does not ask the next endpoint.
  if (response->status == 204) return std::optional<UpdateOffer>();
  if (!response->success()) {
    return util::err("Update server answered " + std::to_string(response->status) + " " +
                     std::string(util::http::reason_phrase(response->status)));
  }
  util::Json answer;
  std::string error;
  if (!util::json_parse(response->body, answer, &error) || !answer.is_object()) {
    return util::err("Update server answered something that is not an update description");
  }
  UpdateOffer offer;
  offer.version = text_at(answer, "version");
  if (offer.version.empty()) return util::err("Update description names no version");
  // An offer that is not newer counts as no update too. This comes before the package fields are
  // read, so a description of the current release needs no address or signature.
  if (!version_is_newer(offer.version, current_version_)) return std::optional<UpdateOffer>();
  offer.notes = text_at(answer, "notes");
  offer.date = text_at(answer, "pub_date");
  // One description for several platforms names this one's package under "platforms"; a per-platform
  // answer names it at the top.
  const std::string platform = std::string(kUpdateOs) + "-" + kUpdateArch;
  // If "platforms" exists but lacks this platform, the source is a null value and the fields at
  // the top are not used instead; both lookups below then give empty strings and the offer is
  // refused. The conditional yields a temporary copy, which the reference keeps alive.
  const util::Json& source = answer.contains("platforms")
                                 ? (answer["platforms"].is_object() && answer["platforms"].contains(platform)
                                        ? answer["platforms"][platform]
                                        : util::Json())
                                 : answer;
  offer.url = text_at(source, "url");
  offer.signature = text_at(source, "signature");
  if (offer.url.empty() || offer.signature.empty()) {
    return util::err("Update " + offer.version + " has no signed package for " + platform);
  }
  // The package must share the origin of the endpoint that named it, so a description cannot send
  // the download to another host.
  if (!is_allowed_download(offer.url, url)) {
    return util::err("Update package is not on the update server: " + offer.url);
  }
  offer.raw = std::move(answer);
  return std::optional<UpdateOffer>(std::move(offer));
}

util::Result<std::string> Updater::check() {
  if (endpoints_.empty()) return util::err("No update endpoint is configured");
  util::Result<std::optional<UpdateOffer>> found = util::err("");
  // The first endpoint that answers properly decides, even if it says there is no update. Later
  // ones are asked only after an error, and if all fail the last error is the one returned.
  for (const std::string& endpoint : endpoints_) {
    found = fetch_offer(endpoint);
    if (found.ok()) break;
  }
  if (!found.ok()) return std::move(found).take_error();
  if (!found->has_value()) {
    std::lock_guard lock(mutex_);
    // latest_rid then has nothing to answer, so a request without an id cannot pick up an older
    // offer. Earlier entries of checked_ stay until close removes them.
    latest_.reset();
    return std::string("null");
  }

  UpdateOffer& offer = **found;
  util::OrderedJson j = util::OrderedJson::object();
  // Taken after the network requests, so a slow server does not block other calls. It covers the
  // id's allocation and the storing of its offer together.
  std::lock_guard lock(mutex_);
  const uint32_t rid = next_rid_++;
  j["rid"] = rid;
  j["currentVersion"] = current_version_;
  j["version"] = offer.version;
  j["date"] = offer.date.empty() ? util::OrderedJson(nullptr) : util::OrderedJson(offer.date);
  j["body"] = offer.notes;
  // Dumped and parsed again to turn the plain Json value into the ordered type of the reply.
  j["rawJson"] = util::OrderedJson::parse(util::json_dump(offer.raw));
  // Moves the offer away, so every field the reply needs has to be read above.
  checked_[rid] = Checked{std::move(offer), nullptr};
  latest_ = rid;
  return util::json_dump(j);
}

util::Status Updater::download(AppHandle& app, uint32_t rid) {
  UpdateOffer offer;
  {
    std::lock_guard lock(mutex_);
    auto it = checked_.find(rid);
    if (it == checked_.end()) return util::err("No checked update with this id");
    // Copied, so the lock is not held during the transfer and a close that erases the entry
    // meanwhile cannot invalidate the data in use here.
    offer = it->second.offer;
  }
  auto emit = [&](const char* event, util::OrderedJson data) { emit_progress(app, rid, event, std::move(data)); };
  size_t pending = 0;
  DownloadProgress progress;
  progress.started = [&](std::optional<uint64_t> total) {
    util::OrderedJson data = util::OrderedJson::object();
    if (total) data["contentLength"] = *total;
    emit("Started", std::move(data));
  };
  progress.received = [&](size_t bytes) {
    pending += bytes;
    // The step is 262144 bytes. With chunks of 100000, the first two are only added up; the third
    // makes 300000, which is sent as one event, and counting restarts at 0.
    if (pending < kProgressStep) return;
    emit("Progress", util::OrderedJson{{"chunkLength", pending}});
    pending = 0;
  };
  auto package = download_package(offer.url, package_file_name(offer.url), progress);
  if (!package.ok()) return std::move(package).take_error();
  // Sends the remainder below one step, so that the "chunkLength" values add up to the bytes
  // received.
  if (pending > 0) emit("Progress", util::OrderedJson{{"chunkLength", pending}});
  // Checked before "Finished": the page tells of the install only for a package that may be installed.
  if (auto accepted = accept_update_package(*package, offer.signature, public_key_, package_name_, current_version_,
                                            offer.version);
      !accepted.ok()) {
    return accepted;
  }
  emit("Finished", util::OrderedJson::object());

  std::lock_guard lock(mutex_);
  checked_[rid].package = std::make_shared<DownloadedPackage>(std::move(*package));
  return {};
}

util::Result<std::string> Updater::install(AppHandle& app, uint32_t rid) {
  std::shared_ptr<DownloadedPackage> package;  // its copy goes with it unless the installer keeps it
  std::string offered;
  {
    std::lock_guard lock(mutex_);
    auto it = checked_.find(rid);
    if (it == checked_.end() || !it->second.package) return util::err("The update has not been downloaded");
    package = std::move(it->second.package);
    // The package was moved out of the entry just above, so a second install of the same id is
    // told that nothing has been downloaded. After a failure the update must be downloaded again.
    offered = it->second.offer.version;
  }
  // Repeated although download has checked it already: another version may have been installed in
  // the time between.
  if (auto own = check_update_package(*package, package_name_, current_version_, offered); !own.ok()) return std::move(own).take_error();

  // Starts as not_found, so that without a package manager the code below takes the same way as
  // when nothing can install in place.
  platform::InstallResult installed = util::err("no package manager", util::ErrorKind::not_found);
  platform::InstallStep last;
  if (app.packages) {
    installed = app.packages->install_files({package->file()}, [&](const platform::InstallStep& step) {
      // Remembered for the failure event, which then shows the phase and percentage that were
      // reached instead of falling back to the start.
      last = step;
      emit_install_step(app, rid, step);
    });
  }
  if (installed.ok()) return std::string("null");
  // These two kinds go on to the desktop's installer below. Any other failure ends here, and the
  // local package is dropped with its folder on return.
  if (installed.error_kind() != util::ErrorKind::refused && installed.error_kind() != util::ErrorKind::not_found) {
    const std::string sentence = install_failure(installed);
    util::OrderedJson data = util::OrderedJson::object();
    data["message"] = sentence;
    data["percent"] = last.percent;
    data["phase"] = platform::phase_name(last.phase);
    data["detail"] = installed.error();
    emit_progress(app, rid, "Installing", std::move(data));
    return util::err(sentence, installed.error_kind());
  }

  // Declined, or nothing installs in place: the user finishes in the installer, and this version runs on.
  if (auto opened = hand_to_installer(app, *package); !opened.ok()) return std::move(opened).take_error();
  std::filesystem::path earlier;
  {
    std::lock_guard lock(mutex_);
    // A package that was handed over is kept on disk, so its folder is recorded here and removed
    // at the next hand-over. That leaves at most the latest one from this path.
    earlier = std::exchange(handed_over_, package->file().parent_path());
  }
  if (!earlier.empty() && earlier != package->file().parent_path()) {
    std::error_code ec;
    // Uses the error_code form, which reports failure without throwing: a folder that cannot be
    // removed must not turn a successful hand-over into an error.
    std::filesystem::remove_all(earlier, ec);
  }
  return util::json_quote(installer_opened_text(package->file().filename().string()));
}

std::optional<uint32_t> Updater::latest_rid() {
  std::lock_guard lock(mutex_);
  return latest_;
}

void Updater::close(uint32_t rid) {
  std::shared_ptr<DownloadedPackage> package;  // removed outside the lock
  // Locals are destroyed in reverse order, so the lock is released before the package deletes its
  // files; declaring the two the other way round would do that disk work under the lock. An
  // unknown id is ignored.
  std::lock_guard lock(mutex_);
  auto it = checked_.find(rid);
  if (it == checked_.end()) return;
  package = std::move(it->second.package);
  checked_.erase(it);
  if (latest_ == rid) latest_.reset();
}

}  // namespace commands
