#include "indexer/text_embedding/model_hub.h"

#include "config/version.h"
#include "util/http.h"
#include "util/log.h"
#include "util/unique_fd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace indexer::text_embedding {
namespace {

constexpr const char* kCompleteMarker = ".complete";

// A temporary file beside the destination, removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& dest) {
    std::string templ = (dest.parent_path() / ("." + dest.filename().string() + ".part-XXXXXX")).string();
    util::UniqueFd fd(mkstemp(templ.data()));
    if (!fd.valid()) return;
    file_ = fdopen(fd.get(), "wb");
    if (!file_) {
      std::filesystem::remove(templ);
      return;
    }
    (void)fd.release();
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

struct Download {
  bool found = false;
};

// Downloads `url` to `dest`; a 404 answer leaves `found` false and is no error.
util::Result<Download> download(const std::string& url, const std::filesystem::path& dest, const HubOptions& options,
                                bool plain_http_allowed) {
  PartFile part(dest);
  if (!part.ok()) return util::err("could not create a file in " + dest.parent_path().filename().string());
  util::http::Request request;
  request.url = url;
  request.options.https_only = !plain_http_allowed;
  request.options.max_redirects = 5;
  request.options.connect_timeout = std::chrono::seconds(options.connect_timeout_seconds);
  request.options.stall_timeout = std::chrono::seconds(options.stall_timeout_seconds);
  request.options.user_agent = std::string("lirvex/") + config::version();
  // Any answer's body goes to the part file; only a 200 one is renamed into place.
  request.sink = [&](std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), part.file()) == bytes.size();
  };
  auto response = util::http::send(request);
  if (!response) return std::move(response).take_error();
  if (response->status == 404) return Download{false};
  if (response->status != 200) return util::err("HTTP " + std::to_string(response->status));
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
    if (options.show_progress) util::log::info("embedder", "downloading " + f.remote);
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
