/*
 * Brings a model's files from a hub into a local folder in a way that can be resumed. fetch_files
 * walks the list in order, skips files already in place and calls download for the others, so a
 * call after a failure continues where the last one stopped. The marker file is written last;
 * while it exists, later calls return before looking at the list or the network.
 */
#include "indexer/text_embedding/model_hub.h"

#include "config/version.h"
#include "util/atomic_file.h"
#include "util/digest.h"
#include "util/http.h"
#include "util/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace indexer::text_embedding {
namespace {

// Its existence is what counts; the revision written into it is not read back here.
constexpr const char* kCompleteMarker = ".complete";

// Downloads `url` to `dest`, which appears only whole; a 404 answer is nothing found and no error.
util::Result<bool> download(const std::string& url, const std::filesystem::path& dest, const HubOptions& options,
                            bool plain_http_allowed) {
  util::http::Request request;
  request.url = url;
  request.options.https_only = !plain_http_allowed;
  request.options.max_redirects = 5;
  request.options.max_body_bytes = util::http::kMaxFileBodyBytes;
  request.options.connect_timeout = std::chrono::seconds(options.connect_timeout_seconds);
  request.options.stall_timeout = std::chrono::seconds(options.stall_timeout_seconds);
  request.options.user_agent = std::string("lirvex/") + config::version();
  auto response = util::http::download_to_file(std::move(request), dest);
  if (!response) return std::move(response).take_error();
  // Kept apart from other statuses so that fetch_files can decide by the file's required flag.
  if (response->status == 404) return false;
  if (response->status != 200) return util::err("HTTP " + std::to_string(response->status));
  return true;
}

// Lower-case hex SHA-256 of a file; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path) {
  auto hash = util::digest::Hash::start(util::digest::Algorithm::Sha256);
  std::FILE* f = hash ? std::fopen(path.c_str(), "rb") : nullptr;
  if (!f) return "";
  // The file is read in pieces of up to 262144 bytes, so a large model is not held in memory
  // whole.
  std::vector<char> buffer(1 << 18);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) hash->update(buffer.data(), n);
  // fread also returns 0 on an error; without this check the digest of a partly read file would be
  // returned.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  auto raw = hash->finish();
  return failed || !raw ? "" : util::digest::hex(*raw);
}

}  // namespace

std::string hub_base_url(const HubOptions& options) {
  std::string base = options.base_url;
  if (base.empty()) {
    const char* env = std::getenv(kHubUrlEnv);
    base = env && *env ? env : kPublicHubUrl;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::filesystem::path model_folder(const std::filesystem::path& cache_dir, const HubOptions& options) {
  std::string name = options.repo;
  // The search resumes past the two inserted characters: "owner/name" becomes "owner--name".
  for (size_t pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos + 2)) name.replace(pos, 1, "--");
  return cache_dir / name / options.revision;
}

util::Status fetch_files(const HubOptions& options, const std::vector<HubFile>& files,
                         const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / kCompleteMarker, ec)) return {};
  std::filesystem::create_directories(folder, ec);
  if (ec) return util::err("could not create the model folder: " + ec.message());

  const std::string base = hub_base_url(options);
  // rfind from position 0 can match at the start only, so this is a prefix test.
  const bool plain_http = base.rfind("http://", 0) == 0;
  for (const auto& f : files) {
    const auto dest = folder / f.local;
    if (std::filesystem::exists(dest, ec)) continue;
    const std::string url = base + "/" + options.repo + "/resolve/" + options.revision + "/" + f.remote;
    if (options.show_progress) util::log::write("embedder", "downloading " + f.remote);
    auto got = download(url, dest, options, plain_http);
    if (!got) return util::err("download of " + f.remote + " failed: " + got.error(), got.error_kind());
    if (!*got && f.required) return util::err("download of " + f.remote + " failed: HTTP 404");
    // An unreadable file hashes to an empty string, which also counts as a mismatch.
    if (*got && !f.sha256.empty() && file_sha256(dest) != f.sha256) {
      // Left in place, the file would pass the exists check above on the next call and be kept.
      std::filesystem::remove(dest, ec);
      return util::err("download of " + f.remote + " failed: the file did not match its published digest",
                       util::ErrorKind::damaged);
    }
  }
  // Remember that the folder is whole, so optional files that the hub lacks are not asked for again.
  auto marked = util::replace_file_atomically(folder / kCompleteMarker, options.revision);
  if (!marked) return util::err("could not write to the model folder: " + marked.error());
  return {};
}

}  // namespace indexer::text_embedding
