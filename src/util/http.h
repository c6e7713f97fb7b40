// util::http: the one HTTP client (libcurl) behind every service call and download: http and https only,
// a redirect limit, time-outs, JSON bodies, and a bearer token that never leaves the origin it is meant for.
#pragma once

#include "util/http_address.h"
#include "util/http_charset.h"
#include "util/http_status.h"
#include "util/http_url.h"
#include "util/result.h"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::http {

// Asked before every connection (each redirect hop included) with the address about to be connected;
// an error refuses the connection and becomes the request's error text. Proxies are bypassed while a
// check is set, so the address checked is the one that answers.
using AddressCheck = std::function<util::Status(const sockaddr& address)>;

// Every answer is refused past its cap, counted while it streams in; this one unless the caller asks for another.
inline constexpr size_t kDefaultMaxBodyBytes = 16u << 20;
// The cap a caller asks for a file streamed to disk (a model, a helper program, an installer, a transferred file).
inline constexpr size_t kMaxFileBodyBytes = size_t{4} << 30;

struct Options {
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds timeout{0};          // whole exchange; 0: none
  std::chrono::seconds stall_timeout{0};         // fail when no byte moves for this long; 0: never
  int max_redirects = 10;                        // redirects followed; one more fails the request
  bool https_only = false;                       // refuse "http" addresses, redirect targets included
  bool stay_on_origin = false;                   // refuse redirects that leave the first address's origin
  size_t max_body_bytes = kDefaultMaxBodyBytes;  // an answer's body above this fails as too_large
  std::string user_agent;                        // empty: none sent
  AddressCheck address_check;                    // empty: any address
  // Only User-Agent and the request's own headers: no "Accept" or "Accept-Encoding" of the library's own.
  bool only_own_headers = false;
};


struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with the request (POST, PUT)
  // When set, the body is read from this file as it is sent (never held in memory) instead of `body`.
  std::optional<std::filesystem::path> body_file;
  // Sent as "Authorization: Bearer ..." while the request is on `token_origin` (default: the origin of
  // `url`); dropped for good once a redirect leaves that origin.
  std::optional<std::string> bearer_token;
  std::string token_origin;
  Options options;
  // When set, body bytes go here instead of into Response::body; returning false aborts the transfer.
  std::function<bool(std::string_view)> sink;
  // Called once the answer's headers are in (after redirects), before its first body byte (or before the error of
  // a body cut short): the status and the announced body length, when there is one.
  std::function<void(long status, std::optional<uint64_t> length)> on_response;
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string url;  // the address that answered, after redirects

  bool success() const { return status >= 200 && status < 300; }
};

// One exchange. Transport failures (no connection, TLS, time-out, too many redirects, a scheme other than
// http or https) are errors with the client's description; any HTTP status is a response.
util::Result<Response> send(const Request& request);

// `send`, with the body of a 2xx answer streamed into a hidden temporary file in the destination's folder
// that is renamed over `destination` once whole. Any other status leaves nothing behind and comes back as a
// response without its body; a failed write is an error with the system's text.
util::Result<Response> download_to_file(Request request, const std::filesystem::path& destination);

// The waits of every call to the service: 30 s to connect, 60 s without a byte moving. A service that never
// answers must not hold a task thread for good.
Options service_options();

// The options of a transfer at an address the service handed out (a download or an upload): the service's waits,
// and no step down from https to http on a redirect.
Options transfer_options(const std::string& url);

// Calls to the service: the base address followed directly by a path that begins with "/".
class ServiceClient {
 public:
  explicit ServiceClient(std::string base, Options options = service_options());
  util::Result<Response> get(const std::string& path, const std::optional<std::string>& token = std::nullopt) const;
  // The body as compact JSON with the content type "application/json"; a redirect to another origin fails.
  util::Result<Response> post_json(const std::string& path, const std::string& json_body,
                                   const std::optional<std::string>& token = std::nullopt) const;
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  std::string base_;
  Options options_;
};

}  // namespace util::http
