/*
 * Carries out the desktop side of cloud sync over HTTP: registering a device, pushing a manifest,
 * uploading originals, pulling changes and downloading files to disk. Requests to the service go
 * to the session's API base with a token obtained from the caller first, and a token failure ends
 * the call before that request is sent. File bytes travel separately, to addresses that must pass
 * a scheme check. An upload has a fixed order: ask for an address, PUT the file there, then report
 * completion. Failures come back as error values, with transport errors reworded and unsuccessful
 * statuses turned into text. Nothing is kept between calls.
 */
#include "cloud/api_client.h"

#include "config/version.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace cloud::api_client {
namespace {

namespace fs = std::filesystem;

// An absent value becomes an explicit null, so the key is still present in the JSON sent.
util::OrderedJson text_or_null(const std::optional<std::string>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

// Reads a count leniently: a missing key, a fraction, a string or a negative number gives 0, and a
// value too large for 32 bits is capped. For example, -3 becomes 0 and 5000000000 becomes
// 4294967295.
uint32_t count_member(const util::Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_integer()) return 0;
  // Unsigned values are read as uint64_t first; one above INT64_MAX read as int64_t would turn
  // negative and count as 0 instead of being capped.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  }
  int64_t v = it->get<int64_t>();
  if (v < 0) return 0;
  return v > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Entries that are not strings are dropped without failing the rest: ["a", 7, "b"] gives "a" and
// "b". A missing key or a non-array gives an empty list.
std::vector<std::string> text_members(const util::Json& answer, const char* key) {
  std::vector<std::string> out;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The HTTP client's own description, with any address in it cut to its origin; the kind goes on.
template <typename T>
util::Error transport_error(const util::Result<T>& failed) {
  // The shift turns bytes into whole MiB for the text; a cap of 8388608 bytes would read as 8.
  if (failed.error_kind() == util::ErrorKind::too_large) {
    return util::err("The service's answer was larger than " + std::to_string(kMaxJsonAnswerBytes >> 20) +
                         " MiB, so it was not read",
                     util::ErrorKind::too_large);
  }
  // Only the unspecific kind becomes network; a more specific one is kept so that callers can
  // still tell the cases apart.
  const util::ErrorKind kind =
      failed.error_kind() == util::ErrorKind::other ? util::ErrorKind::network : failed.error_kind();
  return util::err(util::http::without_addresses(failed.error()), kind);
}

// The service's options with the size cap of answers read as JSON.
util::http::Options json_options() {
  util::http::Options options = util::http::service_options();
  options.max_body_bytes = kMaxJsonAnswerBytes;
  return options;
}

// An ok result means only that the service answered. The status may still be an error, so callers
// have to check success() themselves, as fail_unless_success does.
util::Result<util::http::Response> post(const Caller& caller, const std::string& path, const std::string& body) {
  auto token = caller.token();
  if (!token.ok()) return std::move(token).take_error();
  util::http::ServiceClient client(caller.session.api_base(), json_options());
  auto sent = client.post_json(path, body, token.value());
  if (!sent.ok()) return transport_error(sent);
  return sent;
}

// The prefix is used only when the service answered with an unsuccessful status. Token and
// transport errors pass through with their own text and kind.
util::Status fail_unless_success(const util::Result<util::http::Response>& sent, const char* prefix) {
  if (!sent.ok()) return sent.error_value();
  if (!sent.value().success()) return util::err(api_error_message(prefix, sent.value()));
  return {};
}

// POSIX file names are arbitrary bytes, but this one goes into JSON, which needs valid UTF-8.
// "/a/b.txt" gives "b.txt"; an undecodable name, or the empty one of a path ending in a slash,
// gives "file".
std::string filename_of(const fs::path& original) {
  std::string name = original.filename().native();
  return util::is_valid_utf8(name) && !name.empty() ? name : std::string("file");
}

}  // namespace

// Members are written in the order they are assigned here. A size of 0 is written as 0; null
// stands only for an absent size.
std::string to_json(const SyncManifest& manifest) {
  util::OrderedJson files = util::OrderedJson::array();
  for (const auto& f : manifest.files) {
    util::OrderedJson e;
    e["local_id"] = f.local_id;
    e["path"] = f.path;
    e["name"] = f.name;
    e["status"] = f.status;
    e["content"] = text_or_null(f.content);
    e["checksum"] = text_or_null(f.checksum);
    e["size_bytes"] = f.size_bytes ? util::OrderedJson(*f.size_bytes) : util::OrderedJson(nullptr);
    files.push_back(std::move(e));
  }
  util::OrderedJson m;
  m["device_id"] = manifest.device_id;
  m["files"] = std::move(files);
  m["cursor"] = text_or_null(manifest.cursor);
  return util::json_dump(m);
}

std::string device_registration_json(const std::string& device_id) {
  return util::json_dump(util::Json{{"app_version", config::version()}, {"device_id", device_id}, {"platform", kPlatform}});
}

// Anything but an object gives a default result. Counts and id lists are read independently and
// not reconciled, so "ingested" can differ from the number of ids.
PushResult read_push_result(const util::Json& answer) {
  PushResult r;
  if (!answer.is_object()) return r;
  r.ingested = count_member(answer, "ingested");
  r.skipped = count_member(answer, "skipped");
  r.ingested_ids = text_members(answer, "ingested_ids");
  r.skipped_ids = text_members(answer, "skipped_ids");
  r.failures = text_members(answer, "failures");
  return r;
}

// Picks the most useful text the service gave: a string "detail", else a string "error", else the
// start of the raw body. With {"detail": 5, "error": "Too big"} the message ends in ": Too big",
// because a non-string "detail" is passed over. The 180-character limit applies to the raw body
// only, and an empty body leaves just prefix and status.
std::string api_error_message(const std::string& prefix, const util::http::Response& response) {
  std::string head = prefix + " (" + util::http::status_line(response.status) + ")";
  std::string text = util::lossy_utf8(response.body);
  if (text.empty()) return head;
  util::Json j;
  if (util::json_parse(text, j) && j.is_object()) {
    for (const char* key : {"detail", "error"}) {
      auto it = j.find(key);
      if (it != j.end() && it->is_string()) return head + ": " + it->get<std::string>();
    }
  }
  return head + ": " + std::string(util::first_chars(text, 180));
}

// An https address must also have a recognisable origin; plain http is accepted only for a
// loopback host.
bool acceptable_transfer_address(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return !util::http::origin_of(url).empty();
  return util::http::is_loopback_http(url);
}

util::Status register_device(const Caller& caller, const std::string& device_id) {
  return fail_unless_success(post(caller, "/api/desktop/device", device_registration_json(device_id)),
                             "Device register failed");
}

util::Result<PushResult> push_manifest(const Caller& caller, const SyncManifest& manifest) {
  auto sent = post(caller, "/api/desktop/sync/push", to_json(manifest));
  // This covers both a failed exchange and an unsuccessful status, so sent.value() may be read
  // below.
  if (auto failed = fail_unless_success(sent, "Cloud push failed"); !failed.ok()) return std::move(failed).take_error();
  // Nothing counts as accepted unless the service said so in a readable answer.
  util::Json answer;
  if (!util::json_parse(sent.value().body, answer) || !answer.is_object()) {
    return util::err("Cloud push failed (" + util::http::status_line(sent.value().status) +
                     "): the answer is not a JSON object");
  }
  return read_push_result(answer);
}

// The size is measured once and reported at both start and completion. The checksum is passed on
// as given, not computed here. Skipping for size is a successful outcome, not an error.
util::Result<UploadOutcome> upload_original_file(const Caller& caller, const std::string& local_id,
                                                 const fs::path& original,
                                                 const std::optional<std::string>& content_checksum) {
  struct stat st {};
  if (::stat(original.c_str(), &st) != 0) return util::err(std::strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // Decided before a token is requested, so a skipped file causes no request. A file of exactly
  // kMaxOriginalBytes is still uploaded.
  if (size == 0 || size > kMaxOriginalBytes) return UploadOutcome::skipped_for_size;
  const std::string filename = filename_of(original);

  auto token = caller.token();
  if (!token.ok()) return std::move(token).take_error();
  util::http::ServiceClient client(caller.session.api_base(), json_options());
  util::Json start{{"content_type", "application/octet-stream"},
                   {"filename", filename},
                   {"local_id", local_id},
                   {"size_bytes", size}};
  auto started = client.post_json("/api/desktop/sync/blob", util::json_dump(start), token.value());
  if (!started.ok()) return transport_error(started);
  if (!started.value().success()) {
    return util::err(api_error_message("Could not start original upload", started.value()));
  }
  util::Json answer;
  std::string decode_error;
  if (!util::json_parse(started.value().body, answer, &decode_error)) {
    return util::err("error decoding response body: " + decode_error);
  }
  // A non-object answer, a missing key and a non-string value all give nothing, so each ends in
  // the same "Missing ..." error below.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto upload_url = text("upload_url");
  if (!upload_url) return util::err("Missing upload_url");
  auto storage_path = text("storage_path");
  if (!storage_path) return util::err("Missing storage_path");
  // The address comes from the service's answer, so it is checked before any file bytes are sent
  // to it.
  if (!acceptable_transfer_address(*upload_url)) return util::err("Refused upload address (https only)");
  // A sign-out or another account's sign-in while the service answered: the file's bytes stay here.
  if (!caller.still_signed_in()) return util::err(auth::supabase::kSessionEnded, util::ErrorKind::session_ended);

  // The only header set here is the content type; the bearer token is for the service and is not
  // added to this request.
  util::http::Request put;
  put.method = "PUT";
  put.url = *upload_url;
  put.headers = {{"Content-Type", "application/octet-stream"}};
  put.body_file = original;
  put.options = util::http::transfer_options(*upload_url);
  put.options.stay_on_origin = true;  // the file's bytes go to the address handed out, nowhere else
  auto stored = util::http::send(put);
  if (!stored.ok()) return transport_error(stored);
  if (!stored.value().success()) {
    return util::err("Storage upload failed (" + util::http::status_line(stored.value().status) + ")");
  }

  // A token is requested again because a long PUT can outlast the first one, which may have had
  // little more than 90 seconds left. If this fails, the bytes are already stored but completion
  // is not reported, and the caller gets an error.
  auto again = caller.token();
  if (!again.ok()) return std::move(again).take_error();
  util::Json complete{{"content_checksum", content_checksum ? util::Json(*content_checksum) : util::Json(nullptr)},
                      {"filename", filename},
                      {"local_id", local_id},
                      {"size_bytes", size},
                      {"storage_path", *storage_path}};
  auto done = client.post_json("/api/desktop/sync/blob/complete", util::json_dump(complete), again.value());
  if (!done.ok()) return transport_error(done);
  if (!done.value().success()) {
    return util::err(api_error_message("Could not finalize original upload", done.value()));
  }
  return UploadOutcome::uploaded;
}

// Encoding keeps characters such as & in an id from splitting the query: "a&b" is sent as
// device_id=a%26b. Without a cursor, "since" is sent empty rather than left out. The answer may be
// any valid JSON, so callers must check its shape.
util::Result<util::Json> pull_delta(const Caller& caller, const std::string& device_id,
                                    const std::optional<std::string>& since) {
  auto token = caller.token();
  if (!token.ok()) return std::move(token).take_error();
  util::http::ServiceClient client(caller.session.api_base(), json_options());
  std::string path = "/api/desktop/sync/pull?device_id=" + util::http::form_encode(device_id) +
                     "&since=" + util::http::form_encode(since.value_or(""));
  auto sent = client.get(path, token.value());
  if (!sent.ok()) return transport_error(sent);
  if (!sent.value().success()) return util::err(api_error_message("Cloud pull failed", sent.value()));
  util::Json answer;
  std::string decode_error;
  if (!util::json_parse(sent.value().body, answer, &decode_error)) {
    return util::err("error decoding response body: " + decode_error);
  }
  return answer;
}

// `lasting` is optional and tells the caller whether repeating the same download is pointless. It
// is reset first, so transport failures and success leave it false.
util::Status download_url_to_file(const std::string& url, const fs::path& destination, bool* lasting,
                                  uint64_t max_bytes) {
  if (lasting) *lasting = false;
  if (!acceptable_transfer_address(url)) {
    if (lasting) *lasting = true;
    return util::err("Refused download address (https only)");
  }
  util::http::Request get;
  get.url = url;
  get.options = util::http::transfer_options(url);
  get.options.max_body_bytes = static_cast<size_t>(max_bytes);
  auto got = util::http::download_to_file(get, destination);
  // Must come before transport_error, whose text for this kind names the JSON answer cap instead
  // of max_bytes.
  if (!got.ok() && got.error_kind() == util::ErrorKind::too_large) {
    if (lasting) *lasting = true;
    return util::err("The file is larger than " + std::to_string(max_bytes) + " bytes, so it was not downloaded",
                     util::ErrorKind::too_large);
  }
  if (!got.ok()) return transport_error(got);
  if (const long status = got.value().status; !got.value().success()) {
    // Server errors, timeouts (408) and rate limits (429) may pass, so they are not lasting: 404
    // sets true, while 503 and 429 set false.
    if (lasting) *lasting = status < 500 && status != 408 && status != 429;
    return util::err("Download failed (" + util::http::status_line(status) + ")");
  }
  return {};
}

}  // namespace cloud::api_client
