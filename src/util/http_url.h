// util::http addresses: origins, loopback addresses, form encoding, and addresses cut out of texts.
#pragma once

#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace util::http {

struct UrlParts {
  std::string scheme, host, port;  // the port as written, or the scheme's default
};
// The parts of an absolute address as written; the parser's reason when it cannot be read as one.
util::Result<UrlParts> url_parts(const std::string& url);
// url_parts with the scheme and host in lower case; nothing when the address cannot be read.
std::optional<UrlParts> parse_url(const std::string& url);

// "scheme://host[:port]" in lower case with the default port left out; empty for an unusable address.
std::string origin_of(const std::string& url);
// True for "http" addresses whose host is a loopback name or address (localhost, 127.0.0.0/8, ::1).
bool is_loopback_http(const std::string& url);
// A query value as an HTML form encodes it: letters, digits and "*-._" kept, a blank as "+", other bytes "%XX".
std::string form_encode(std::string_view text);
// The text with every address in it cut down to its origin, so signed addresses never reach messages or logs.
std::string without_addresses(const std::string& text);

}  // namespace util::http
