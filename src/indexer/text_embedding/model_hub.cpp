#include "indexer/text_embedding/model_hub.h"

#include "config/version.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace indexer::text_embedding {
namespace {

constexpr const char* kCompleteMarker = ".complete";

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A temporary file beside the destination, removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& dest) {
    std::string templ = (dest.parent_path() / ("." + dest.filename().string() + ".part-XXXXXX")).string();
    int fd = mkstemp(templ.data());
    if (fd < 0) return;
    file_ = fdopen(fd, "wb");
    if (!file_) {
      ::close(fd);
      std::filesystem::remove(templ);
      return;
    }
    path_ = templ;
  }
  ~PartFile() {
    if (file_) std::fclose(file_);
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  FILE* file() const { return file_; }
  bool ok() const { return file_ != nullptr; }

  util::Status commit(const std::filesystem::path& dest) {
    bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) return util::err("could not write " + dest.filename().string());
    std::error_code ec;
    std::filesystem::rename(path_, dest, ec);
    if (ec) return util::err("could not store " + dest.filename().string() + ": " + ec.message());
    path_.clear();
    return {};
  }

 private:
  FILE* file_ = nullptr;
  std::string path_;
};

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

struct Download {
  bool found = false;
};

// Downloads `url` to `dest`; a 404 answer leaves `found` false and is no error.
util::Result<Download> download(const std::string& url, const std::filesystem::path& dest, const HubOptions& options,
                                bool plain_http_allowed) {
  init_curl();
  PartFile part(dest);
  if (!part.ok()) return util::err("could not create a file in " + dest.parent_path().filename().string());
  CURL* curl = curl_easy_init();
  if (!curl) return util::err("could not start a download");
  char error[CURL_ERROR_SIZE] = {0};
  const std::string agent = std::string("lirvex/") + config::version();
  const char* protocols = plain_http_allowed ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, part.file());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return util::err(std::string(error[0] ? error : curl_easy_strerror(rc)));
  if (status == 404) return Download{false};
  if (status != 200) return util::err("HTTP " + std::to_string(status));
  auto committed = part.commit(dest);
  if (!committed) return std::move(committed).take_error();
  return Download{true};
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
  const bool plain_http = base.rfind("http://", 0) == 0;
  for (const auto& f : files) {
    const auto dest = folder / f.local;
    if (std::filesystem::exists(dest, ec)) continue;
    const std::string url = base + "/" + options.repo + "/resolve/" + options.revision + "/" + f.remote;
    if (options.show_progress) std::cerr << "[embedder] downloading " << f.remote << "\n";
    auto got = download(url, dest, options, plain_http);
    if (!got) return util::err("download of " + f.remote + " failed: " + got.error());
    if (!got->found && f.required) return util::err("download of " + f.remote + " failed: HTTP 404");
  }
  // Remember that the folder is whole, so optional files that the hub lacks are not asked for again.
  PartFile marker(folder / kCompleteMarker);
  if (!marker.ok()) return util::err("could not write to the model folder");
  std::fputs(options.revision.c_str(), marker.file());
  return marker.commit(folder / kCompleteMarker);
}

}  // namespace indexer::text_embedding
