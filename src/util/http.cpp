#include "util/http.h"

#include "util/atomic_file.h"
#include "util/path_text.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <mutex>

namespace util::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parse(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(h.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return std::nullopt;
  auto host = part(CURLUPART_HOST, 0);
  return UrlParts{lower(*scheme), lower(host.value_or("")), part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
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
  bool too_large = false;
  bool sink_stopped = false;
  std::string refused{};  // the address check's error
  bool announced = false;
};

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->request->options.address_check) {
    if (auto st = t->request->options.address_check(address->addr); !st.ok()) {
      t->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool v4_non_public(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
         in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
         in(0xE0000000, 4) || in(0xF0000000, 4);
}

std::string charset_of(std::string_view content_type) {
  std::string lowered = lower(std::string(content_type));
  size_t at = lowered.find("charset=");
  if (at == std::string::npos) return "";
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\'')) value.pop_back();
  return value;
}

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
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.request->on_response(status, length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The body of a redirect is not the answer: it goes nowhere.
  if (hop_is_redirect(t->curl)) return n;
  announce(*t);
  t->received += n;
  if (t->request->options.max_body_bytes && t->received > t->request->options.max_body_bytes) {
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

// The file a request body is streamed from.
struct BodySource {
  UniqueFd fd;
  curl_off_t size = 0;
  int read_error = 0;
};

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

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

bool is_non_public_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return v4_non_public(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family != AF_INET6) return true;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  const uint8_t* b = v6.sin6_addr.s6_addr;
  auto v4_at = [b](int at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
  };
  auto in = [b](std::initializer_list<uint8_t> prefix, int bits) {
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
      const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
      const uint8_t want = i < prefix.size() ? prefix.begin()[i] : 0;
      if ((b[i] & mask) != (want & mask)) return false;
    }
    return true;
  };
  // Forms that carry an IPv4 address are as public as that address.
  if (in({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return v4_non_public(v4_at(12));  // mapped
  if (in({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96)) return v4_non_public(v4_at(12));  // translated
  if (in({0x00, 0x64, 0xFF, 0x9B}, 96)) return v4_non_public(v4_at(12));                    // NAT64
  if (in({0x20, 0x02}, 16)) return v4_non_public(v4_at(2));                                 // 6to4
  return in({}, 96) ||                                       // unspecified, loopback, IPv4-compatible
         in({0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48) ||     // local-use NAT64
         in({0x01, 0x00}, 64) ||                             // discard-only
         in({0x20, 0x01, 0x00, 0x00}, 32) ||                 // Teredo
         in({0x20, 0x01, 0x0D, 0xB8}, 32) ||                 // documentation
         in({0xFC}, 7) ||                                    // unique local
         in({0xFE, 0x80}, 9) ||                              // link-local and site-local
         in({0xFF}, 8);                                      // multicast
}

std::string address_text(const sockaddr& address) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "";
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return util::lossy_utf8(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return util::lossy_utf8(body);
  std::string out;
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // An undecodable or cut-off sequence: one replacement, then go on after its first byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, o - buf);
  iconv_close(cd);
  return out;
}

std::string origin_of(const std::string& url) {
  auto p = parse(url);
  if (!p || p->host.empty()) return "";
  std::string origin = p->scheme + "://" + p->host;
  bool default_port = (p->scheme == "https" && p->port == "443") || (p->scheme == "http" && p->port == "80");
  if (!p->port.empty() && !default_port) origin += ":" + p->port;
  return origin;
}

bool is_loopback_http(const std::string& url) {
  auto p = parse(url);
  if (!p || p->scheme != "http") return false;
  const std::string& h = p->host;
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0, value = -1;
  unsigned first = 0;
  for (size_t i = 0; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first = static_cast<unsigned>(value);
      ++parts;
      value = -1;
    } else if (std::isdigit(static_cast<unsigned char>(h[i]))) {
      value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first == 127;
}

util::Result<Response> send(const Request& request) {
  global_init();
  auto first = parse(request.url);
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
    curl_easy_reset(curl);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Response response;
    Transfer transfer{curl, &request, &response.body};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (o.connect_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    }
    if (o.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    if (o.stall_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
    }
    if (!o.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (o.address_check) {
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    }

    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_file) {
      if (::lseek(source.fd.get(), 0, SEEK_SET) < 0) return util::err(std::strerror(errno));
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &source);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, source.size);
    } else if (body || method == "POST") {
      const std::string& b = body ? *body : std::string();
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    add_header("Expect:");
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    if (token && origin_of(url) == token_origin) add_header("Authorization: Bearer " + *token);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(curl);
    if (!transfer.refused.empty()) return util::err(transfer.refused);
    if (transfer.too_large) return util::err("response too large");
    if (transfer.sink_stopped) return util::err("transfer stopped");
    if (source.read_error) return util::err(std::strerror(source.read_error));
    if (rc != CURLE_OK) return util::err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));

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

    if (hop >= o.max_redirects) {
      return util::err("too many redirects (more than " + std::to_string(o.max_redirects) + ")");
    }
    std::string next = location;
    auto parts = parse(next);
    if (!parts || !allowed_scheme(parts->scheme) || (o.https_only && parts->scheme != "https") ||
        parts->host.empty()) {
      return util::err("redirect to an unsupported address: " + next);
    }
    if (o.stay_on_origin && origin_of(next) != origin_of(request.url)) {
      return util::err("redirect to another origin refused: " + origin_of(next));
    }
    // Once the request leaves the token's origin it never carries the token again.
    if (origin_of(next) != token_origin) token.reset();
    if ((response.status == 303 && method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      send_file = false;
    }
    url = std::move(next);
  }
}

util::Result<Response> download_to_file(Request request, const std::filesystem::path& destination) {
  AtomicFileWriter file(destination);
  Status written;
  request.sink = [&](std::string_view bytes) {
    written = file.write(bytes);
    return written.ok();
  };
  auto sent = send(request);
  if (sent.ok() && !sent.value().success()) return sent;
  if (!written.ok()) return err(written.error());
  if (!sent.ok()) return sent;
  if (auto placed = file.commit(); !placed.ok()) return err(placed.error());
  return sent;
}


Options service_options() {
  Options o;
  o.connect_timeout = std::chrono::seconds(30);
  o.stall_timeout = std::chrono::seconds(60);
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
  return send(r);
}

static constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
    {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

std::string_view reason_phrase(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

std::string status_line(long status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string without_addresses(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t mark = text.find("://", pos);
    if (mark == std::string::npos) break;
    size_t start = mark;
    while (start > pos && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                           text[start - 1] == '-' || text[start - 1] == '.')) {
      --start;
    }
    size_t end = text.find_first_of(" \t\r\n\"'<>", mark);
    if (end == std::string::npos) end = text.size();
    std::string address = text.substr(start, end - start);
    std::string origin = origin_of(address);
    out += text.substr(pos, start - pos);
    out += origin.empty() ? std::string("(address)") : origin;
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace util::http
