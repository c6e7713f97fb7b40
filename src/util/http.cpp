/*
 * Passes HTTP requests to a separately loaded module and builds file downloads and service calls
 * on top of that. Downloads and both ServiceClient calls end in `send`, which obtains the module's
 * function table and hands the request over. When the module cannot be had, its error is returned
 * like that of a failed request.
 */
#include "util/http.h"

#include "util/atomic_file.h"
#include "util/http_module.h"
#include "util/private_module.h"
#include "util/wait_scope.h"

namespace util::http {
namespace {

// Opened by the first request or address read; see http_module.h.
util::Result<const detail::HttpEntry*> http_module() {
  return kept_module<detail::HttpEntry>(detail::kHttpModuleFile, detail::kHttpModuleEntry,
                                        "the HTTP client");
}

}  // namespace

util::Result<Response> send(const Request& request) {
  auto module = http_module();
  if (!module) return std::move(module).take_error();
  // Opened after the module is at hand, so the scope covers the exchange alone.
  util::WaitScope waiting;
  return (*module)->send(request);
}

util::Result<UrlParts> url_parts(const std::string& url) {
  auto module = http_module();
  if (!module) return std::move(module).take_error();
  return (*module)->url_parts(url);
}

// The request is taken by value because its sink is replaced. The sink refers to `file` and
// `written`, which outlive the call to `send`.
util::Result<Response> download_to_file(Request request, const std::filesystem::path& destination) {
  AtomicFileWriter file(destination);
  Status written;
  request.sink = [&](std::string_view bytes) {
    written = file.write(bytes);
    return written.ok();
  };
  auto sent = send(request);
  if (sent.ok() && !sent.value().success()) return sent;
  // A failed write makes the sink return false, which also makes `send` fail. Checking `written`
  // first reports the cause rather than the aborted transfer. Only a 2xx answer with every write
  // done reaches commit.
  if (!written.ok()) return std::move(written).take_error();
  if (!sent.ok()) return sent;
  if (auto placed = file.commit(); !placed.ok()) return std::move(placed).take_error();
  return sent;
}
Options service_options() {
  Options o;
  o.connect_timeout = std::chrono::seconds(30);
  // No limit is set on the whole exchange, so a large transfer may last as long as bytes keep
  // moving.
  o.stall_timeout = std::chrono::seconds(60);
  return o;
}

Options transfer_options(const std::string& url) {
  Options o = service_options();
  o.https_only = url.rfind("https://", 0) == 0;
  return o;
}

ServiceClient::ServiceClient(std::string base, Options options) : base_(std::move(base)), options_(std::move(options)) {}

util::Result<Response> ServiceClient::get(const std::string& path, const std::optional<std::string>& token) const {
  Request r;
  r.url = url(path);
  r.bearer_token = token;
  r.options = options_;
  return send(r);
}

util::Result<Response> ServiceClient::post_json(const std::string& path, const std::string& json_body,
                                                const std::optional<std::string>& token) const {
  Request r;
  r.method = "POST";
  r.url = url(path);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json_body;
  r.bearer_token = token;
  r.options = options_;
  // What goes to the service carries secrets or vault content: never on to another origin.
  r.options.stay_on_origin = true;
  return send(r);
}

}  // namespace util::http
