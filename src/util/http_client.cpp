// liblirvex_http.so: the requests and address parsing of util::http, through libcurl.
#include "util/http_module.h"
#include "util/build_identity.h"

#include "util/unique_fd.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <mutex>

namespace util::http::detail {
namespace {

// curl_global_init is not thread-safe in every libcurl build, so call_once makes parallel first
// requests wait for one single run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool allowed_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State shared with the write callback for one hop.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  std::string* body = nullptr;
  size_t received = 0;
  // A callback can stop libcurl only with a bare failure. These fields keep the real reason, and
  // curl_send reads them before it looks at libcurl's code.
  bool too_large = false;
  bool sink_stopped = false;
  std::string refused{};  // the address check's error
  bool announced = false;
  bool head_ended = false;  // the blank line that ends the answer's header came
};

util::ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return util::ErrorKind::timed_out;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return util::ErrorKind::incomplete;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return util::ErrorKind::untrusted;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      return util::ErrorKind::network;
    case CURLE_WRITE_ERROR:
      return util::ErrorKind::cancelled;
    // The other side answered, but not as a web server does (HTTP/0.9, a bad length, an unknown status line).
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return util::ErrorKind::damaged;
    default:
      return util::ErrorKind::other;
  }
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this with the resolved address it is about to connect to, so the check judges
  // the real target and not a host name that could resolve differently later. libcurl itself
  // reports a refusal as a mere connection failure, hence the text kept in refused.
  if (purpose == CURLSOCKTYPE_IPCXN && t->request->options.address_check) {
    if (auto st = t->request->options.address_check(address->addr); !st.ok()) {
      t->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// CURLINFO_REDIRECT_URL is filled in because FOLLOWLOCATION is off, and it is already absolute: a
// Location of "/b" comes back with the scheme and host of the current address. A redirect status
// without a Location counts as a final answer.
bool hop_is_redirect(CURL* curl) {
  long status = 0;
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  return is_redirect(status) && location && *location;
}

// Tells the caller the status and length of the answer that is about to arrive, once.
void announce(Transfer& t) {
  if (t.announced || !t.request->on_response) return;
  t.announced = true;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl gives -1 when the length is unknown, as with a chunked answer; the caller then gets
  // nullopt and not a huge number.
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.request->on_response(status, length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The body of a redirect is not the answer: it goes nowhere.
  if (hop_is_redirect(t->curl)) return n;
  announce(*t);
  // Counts the bytes after any content decoding, so a small compressed answer cannot grow past the
  // limit. With a limit of 10, pieces of 6 and 4 pass; 6 and 5 make 11, and the second piece
  // reaches neither sink nor body. Returning 0 for it makes libcurl end the transfer.
  t->received += n;
  if (t->received > t->request->options.max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->request->sink) {
    if (!t->request->sink(std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
  } else {
    t->body->append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") static_cast<Transfer*>(user)->head_ended = true;
  return line.size();
}

// The file a request body is streamed from.
struct BodySource {
  UniqueFd fd;
  curl_off_t size = 0;
  int read_error = 0;
};

// Fills libcurl's buffer from the file's current position; a return of 0 is the end of the file.
// After an abort libcurl reports only that a callback stopped it, so the errno is kept for
// curl_send.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<BodySource*>(user);
  for (;;) {
    ssize_t n = ::read(source->fd.get(), buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    source->read_error = errno;
    return CURL_READFUNC_ABORT;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Sends the request hop by hop on one handle. libcurl's own redirect following stays off, so that
// each new address passes the scheme, origin and token rules here before anything is sent to it.
// Method, body, token and address are copied into locals because a redirect can change them.
// Redirect answers do not reach the sink or on_response.
util::Result<Response> curl_send(const Request& request) {
  global_init();
  auto first = parse_url(request.url);
  if (!first) return util::err("invalid URL: " + request.url);
  if (!allowed_scheme(first->scheme) || (request.options.https_only && first->scheme != "https")) {
    return util::err("unsupported URL scheme: " + first->scheme);
  }
  if (first->host.empty()) return util::err("invalid URL: " + request.url);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return util::err("could not create an HTTP client");
  CURL* curl = handle.get();

  const Options& o = request.options;
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  std::string token_origin = request.token_origin.empty() ? origin_of(request.url) : request.token_origin;
  std::optional<std::string> token = request.bearer_token;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::string url = request.url;
  BodySource source;
  bool send_file = request.body_file.has_value();
  if (send_file) {
    source.fd.reset(::open(request.body_file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!source.fd.valid() || ::fstat(source.fd.get(), &st) != 0) return util::err(std::strerror(errno));
    source.size = static_cast<curl_off_t>(st.st_size);
  }

  for (int hop = 0;; ++hop) {
    // Clears the options of the previous hop, so a POST turned into a GET keeps none of its old
    // settings; open connections survive for reuse.
    curl_easy_reset(curl);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Response response;
    Transfer transfer{curl, &request, &response.body};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    if (!o.only_own_headers) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (o.connect_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    }
    if (o.timeout.count() > 0) {
      // One deadline spans all hops: with a timeout of 10 s and a first hop that took 4 s, the
      // second gets about 6000 ms. The floor of 1 ms matters because libcurl takes 0 as no limit
      // at all.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    if (o.stall_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
    }
    if (!o.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (o.address_check) {
      // Through a proxy the socket would go to the proxy and address_check would judge its address
      // instead of the target's, so proxies are switched off.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    }

    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // A HEAD set through CUSTOMREQUEST would leave libcurl waiting for a body that does not
      // come.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_file) {
      // An earlier hop may have read the file to its end; a 307 or 308 sends it again from the
      // start.
      if (::lseek(source.fd.get(), 0, SEEK_SET) < 0) return util::err(std::strerror(errno));
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &source);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, source.size);
    } else if (body || method == "POST") {
      const std::string& b = body ? *body : std::string();
      // The size goes first: COPYPOSTFIELDS copies that many bytes at once, so a body may hold NUL
      // bytes and b may end with this block.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      // Appending to a non-empty list returns the same head, so the old pointer is released first;
      // reset alone would free the list it is meant to keep. On failure the old list stays owned
      // and intact, without the new line.
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    // Removes the library's "Expect: 100-continue", which could hold a body back until the server
    // answers or a wait runs out.
    add_header("Expect:");
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    const bool own_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                        [](const auto& h) { return strcasecmp(h.first.c_str(), "Accept") == 0; });
    if (o.only_own_headers && !own_accept) add_header("Accept:");  // an empty value drops the library's "*/*"
    // token_origin may differ from the origin of the address; the token is then left out of this
    // hop.
    if (token && origin_of(url) == token_origin) add_header("Authorization: Bearer " + *token);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(curl);
    // These reasons come before rc, since each also turns up as some general libcurl code. One
    // refused address fails the request even when libcurl went on to another address of the host
    // and got an answer.
    if (!transfer.refused.empty()) return util::err(transfer.refused, util::ErrorKind::refused);
    if (transfer.too_large) {
      return util::err("response too large", util::ErrorKind::too_large);
    }
    if (transfer.sink_stopped) return util::err("transfer stopped", util::ErrorKind::cancelled);
    if (source.read_error) return util::err(std::strerror(source.read_error));
    if (rc != CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status != 0 && !hop_is_redirect(curl)) announce(transfer);  // an answer came, its body did not whole
      return util::err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), kind_of(rc));
    }

    // A connection closed inside the header is no answer, not an empty one.
    if (!transfer.head_ended) return util::err("the answer ended inside its header", util::ErrorKind::incomplete);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (!hop_is_redirect(curl)) announce(transfer);  // an empty body never reached on_write
    char* content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
      response.content_type = content_type;
    }
    response.url = url;

    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(response.status) || !location || !*location) return response;

    // With max_redirects at 5, hops 0 to 4 may redirect; a redirect from hop 5, the sixth request,
    // is an error.
    if (hop >= o.max_redirects) {
      return util::err("too many redirects (more than " + std::to_string(o.max_redirects) + ")");
    }
    std::string next = location;
    auto parts = parse_url(next);
    if (!parts || !allowed_scheme(parts->scheme) || (o.https_only && parts->scheme != "https") ||
        parts->host.empty()) {
      return util::err("redirect to an unsupported address: " + next);
    }
    if (o.stay_on_origin && origin_of(next) != origin_of(request.url)) {
      return util::err("redirect to another origin refused: " + origin_of(next), util::ErrorKind::refused);
    }
    // Once the request leaves the token's origin it never carries the token again.
    if (origin_of(next) != token_origin) token.reset();
    // A POST answered with 301, 302 or 303 goes on as a GET without its body; 307 and 308 repeat
    // method and body unchanged.
    if ((response.status == 303 && method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      send_file = false;
    }
    url = std::move(next);
  }
}

util::Result<UrlParts> curl_url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return util::err("could not parse the URL");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return util::err(curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    // libcurl hands out an allocated string, which is copied and then must go back through
    // curl_free.
    if (curl_url_get(h.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return util::err("the address has no scheme");
  return UrlParts{*scheme, part(CURLUPART_HOST, 0).value_or(""), part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

}  // namespace util::http::detail

namespace util::http {

// The module's own copy of the address helpers (http_url.cpp) reads addresses here, not through the loader.
util::Result<UrlParts> url_parts(const std::string& url) { return detail::curl_url_parts(url); }

}  // namespace util::http

// C linkage keeps the exported name equal to kHttpModuleEntry. The table is static, so the pointer
// holds as long as the module stays loaded, and its initialisers must follow the field order of
// HttpEntry.
extern "C" __attribute__((visibility("default"))) const void* lirvex_http_entry_for_build(const char* build) {
  using namespace util::http::detail;
  static const HttpEntry entry{curl_send, curl_url_parts};
  return util::same_build(build) ? &entry : nullptr;
}
