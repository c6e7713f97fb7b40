/*
 * Cuts a link into scheme, host, path and query, and maps the result to a route. parse works from
 * the outside in: surrounding blanks, scheme, fragment, query, then authority and path. route_of
 * compares plain strings, so it relies on parse having lower-cased the scheme and resolved the dot
 * segments. The query stays raw in the parsed link, and query_value decodes it on request.
 */
#include "auth/deep_link.h"

#include "util/ascii_case.h"
#include "util/path_text.h"
#include "util/percent.h"

#include <vector>

namespace auth::deep_link {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Includes 0x7F and the bytes of multi-byte UTF-8 characters, so text outside ASCII comes out
// percent-encoded.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// '%' is not in the set: an escape already present, such as "%20", is kept and not encoded twice.
bool in_path_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}

bool is_single_dot(std::string_view s) { return s == "." || util::ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
  std::string l = util::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A path that starts with "/": segments encoded, "." and ".." resolved.
std::string parse_path(std::string_view text) {
  std::vector<std::string> segments;
  // Starts past the leading slash. "/a/./b/../c" pushes "a", skips ".", pushes "b", drops it again
  // at ".." and pushes "c", which gives "/a/c".
  size_t pos = 1;
  for (;;) {
    size_t end = text.find('/', pos);
    bool last = end == std::string_view::npos;
    std::string_view segment = text.substr(pos, last ? std::string_view::npos : end - pos);
    if (is_double_dot(segment)) {
      // A ".." above the root has nothing to drop and is ignored.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, so the trailing slash is kept: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(util::percent_encode_where(segment, in_path_set));
    }
    if (last) break;
    pos = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Looks at the characters and the presence of a colon, not at the number or length of the groups.
bool valid_ipv6_text(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return inner.find(':') != std::string_view::npos;
}

// The host of an authority (userinfo dropped, port checked); nothing when the authority is invalid.
std::optional<std::string> parse_authority(std::string_view authority) {
  // The last '@' ends the userinfo, so in "a@b@host" the host is "host".
  size_t at = authority.rfind('@');
  bool had_credentials = at != std::string_view::npos;
  std::string_view host_port = had_credentials ? authority.substr(at + 1) : authority;
  if (had_credentials && host_port.empty()) return std::nullopt;
  std::string_view host = host_port;
  std::string_view port;
  // Brackets are handled first, since the colons inside them would otherwise be taken for the
  // start of a port.
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!valid_ipv6_text(host.substr(1, host.size() - 2))) return std::nullopt;
  } else if (size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  for (char c : port) {
    if (!is_digit(c)) return std::nullopt;
  }
  if (!port.empty() && std::stoul(std::string(port.substr(0, 6))) > 65535) return std::nullopt;
  if (had_credentials || !port.empty()) {
    if (host.empty()) return std::nullopt;
  }
  // Returned before the loop below, which would refuse the brackets and colons.
  if (!host.empty() && host.front() == '[') return util::ascii_lower(host);
  for (unsigned char c : host) {
    if (forbidden_host_char(c)) return std::nullopt;
  }
  return util::percent_encode_where(host, in_c0_set);
}

// '+' is replaced before the percent-decoding, so an escaped plus survives: "a+b%2Bc" gives "a
// b+c".
std::string form_decode(std::string_view text) {
  std::string plus_free(text);
  for (char& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return util::lossy_utf8(util::percent_decode(plus_free));
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
  // Leading and trailing controls and spaces go; tabs and newlines anywhere go.
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  url.scheme = util::ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment is cut before the query is looked for, because a '?' after '#' belongs to the
  // fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    std::string_view after = rest.substr(2);
    size_t slash = after.find('/');
    // Without a slash the whole remainder is the authority, and the path stays empty.
    auto host = parse_authority(after.substr(0, slash));
    if (!host) return std::nullopt;
    url.host = *host;
    if (slash != std::string_view::npos) url.path = parse_path(after.substr(slash));
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = parse_path(rest);
  } else {
    // A path without a leading slash keeps its dot segments and spaces. "lirvex:auth/callback"
    // thus has the path "auth/callback", which route_of does not match.
    url.path = util::percent_encode_where(rest, in_c0_set);
  }
  return url;
}

std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view key) {
  if (!query) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = *query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // The name is decoded before it is compared, so an escaped spelling of the key matches too.
    std::string name = form_decode(pair.substr(0, eq));
    if (name != key) continue;
    // A key without '=' is found with an empty value, which differs from a key that is absent.
    found = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return found;
}

Route route_of(const Url& url) {
  if (url.scheme != "lirvex") return Route::ignored;
  const std::string host = url.host.value_or("");
  const std::string& path = url.path;
  if (!host.empty()) {
    if (host == "auth" && (path == "/callback" || path == "/callback/")) return Route::sign_in;
    if (host == "vault-import") return Route::vault_import;
    if (host == "integrations" && (path.empty() || path == "/" || path == "/connected")) return Route::integrations;
    return Route::ignored;
  }
  if (path == "/auth/callback" || path == "/auth/callback/") return Route::sign_in;
  if (path == "/vault-import") return Route::vault_import;
  return Route::ignored;
}

}  // namespace auth::deep_link
