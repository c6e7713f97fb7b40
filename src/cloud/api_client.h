// cloud::api_client: the requests of cloud backup and pull: device registration, the manifest push, the
// three-step upload of one original, the pull request, downloads of pulled originals, and the one formatter
// of service error answers.
#pragma once

#include "auth/supabase.h"
#include "util/http.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cloud::api_client {

// The value sent as "platform" with the device registration.
inline constexpr const char* kPlatform = "linux";
// Originals from 1 byte up to this size are uploaded.
inline constexpr uint64_t kMaxOriginalBytes = 41943040;

struct SyncFileEntry {
  std::string local_id;
  std::string path;
  std::string name;
  std::string status;
  std::optional<std::string> content;
  std::optional<std::string> checksum;
  std::optional<int64_t> size_bytes;
};

struct SyncManifest {
  std::string device_id;
  std::vector<SyncFileEntry> files;
  std::optional<std::string> cursor;
};

// Compact JSON with the keys in declaration order; absent values as null.
std::string to_json(const SyncManifest& manifest);
// {"app_version":..,"device_id":..,"platform":..}
std::string device_registration_json(const std::string& device_id);

struct PushResult {
  uint32_t ingested = 0;
  uint32_t skipped = 0;
  std::vector<std::string> ingested_ids;
  std::vector<std::string> skipped_ids;
  std::vector<std::string> failures;
};

// Each member read by itself; a missing or malformed one takes its default.
PushResult read_push_result(const util::Json& answer);

// "{prefix} ({status})" plus ": {detail}" or ": {first 180 characters of the body}" when the body gives one.
std::string api_error_message(const std::string& prefix, const util::http::Response& response);

// Addresses the service hands out for one transfer: https, or http to this computer only.
bool acceptable_transfer_address(const std::string& url);

// Whose requests these are: the session store that hands out tokens and the account they are for. Made from
// a store alone, the account is whoever is signed in at that moment; a token of any other account is never
// sent, and asking for one fails as an ended session.
struct Caller {
  explicit Caller(auth::supabase::SessionStore& store) : session(store), account(store.user_id()) {}
  Caller(auth::supabase::SessionStore& store, std::optional<std::string> user_id)
      : session(store), account(std::move(user_id)) {}
  util::Result<std::string> token() const { return session.ensure_access_token_for(account); }
  // The account this work began for is still the one signed in (no refresh, no network).
  bool still_signed_in() const { return session.user_id() == account; }

  auth::supabase::SessionStore& session;
  std::optional<std::string> account;
};

// Answers of the service that are read as JSON are refused above this size, so that a broken or hostile
// answer cannot take the memory of the application.
inline constexpr size_t kMaxJsonAnswerBytes = 64u << 20;

util::Status register_device(const Caller& caller, const std::string& device_id);

util::Result<PushResult> push_manifest(const Caller& caller, const SyncManifest& manifest);

enum class UploadOutcome { uploaded, skipped_for_size };
util::Result<UploadOutcome> upload_original_file(const Caller& caller, const std::string& local_id,
                                                 const std::filesystem::path& original,
                                                 const std::optional<std::string>& content_checksum);

util::Result<util::Json> pull_delta(const Caller& caller, const std::string& device_id,
                                    const std::optional<std::string>& since);

// Streams the body into a hidden file beside `destination` and renames it into place on success; a body above
// `max_bytes` stops the download as it passes it (too_large). On failure `lasting` (when given) tells whether
// asking again can never help: a refused address, a file too large, or a refusal by the host other than 408 and
// 429. Network errors, 5xx and a full disk may pass.
util::Status download_url_to_file(const std::string& url, const std::filesystem::path& destination,
                                  bool* lasting = nullptr, uint64_t max_bytes = util::http::kMaxFileBodyBytes);

}  // namespace cloud::api_client
