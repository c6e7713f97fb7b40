// auth::deep_link: reading "lirvex:" links the way a standard URL parser reads a URL of a scheme without
// special rules (host kept as written, path dot segments resolved), and the routes they lead to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth::deep_link {

struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // nothing when the link has no "//" authority
  std::string path;                 // still percent-encoded
  std::optional<std::string> query;  // without the "?"
};

// Nothing when the text is no URL.
std::optional<Url> parse(std::string_view text);

// The form-decoded value of `key` in a query ("+" as a space, percent-decoding); the last occurrence wins.
std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view key);

enum class Route { ignored, sign_in, vault_import, integrations };

// Which handler a parsed "lirvex" link goes to; host and path are compared exactly as parsed.
Route route_of(const Url& url);

}  // namespace auth::deep_link
