/*
 * Works on addresses as text and leaves the actual parsing to url_parts. parse_url lowers scheme
 * and host, and origin_of and is_loopback_http build on it, so two spellings of one host compare
 * equal. without_addresses in turn uses origin_of. An address that cannot be parsed gives an empty
 * origin or false, not an error.
 */
#include "util/http_url.h"

#include "util/ascii_case.h"

#include <algorithm>
#include <cctype>

namespace util::http {

std::optional<UrlParts> parse_url(const std::string& url) {
  auto parts = url_parts(url);
  if (!parts) return std::nullopt;
  return UrlParts{ascii_lower(parts->scheme), ascii_lower(parts->host), parts->port};
}

std::string origin_of(const std::string& url) {
  auto p = parse_url(url);
  if (!p || p->host.empty()) return "";
  std::string origin = p->scheme + "://" + p->host;
  // Dropping the default port makes an https address with ":443" and the same one without it a
  // single origin.
  bool default_port = (p->scheme == "https" && p->port == "443") || (p->scheme == "http" && p->port == "80");
  if (!p->port.empty() && !default_port) origin += ":" + p->port;
  return origin;
}

bool is_loopback_http(const std::string& url) {
  auto p = parse_url(url);
  if (!p || p->scheme != "http") return false;
  const std::string& h = p->host;
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0, value = -1;
  unsigned first = 0;
  for (size_t i = 0; i <= h.size(); ++i) {
    // The end of the host counts as a last dot. value is -1 until a digit comes, so an empty part,
    // as in "127..0.1", is refused; "127.1" has only two parts and fails the final count.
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
    // An address that yields no origin is replaced as a whole, so none of it stays in the text.
    out += origin.empty() ? std::string("(address)") : origin;
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace util::http
