// The origin the embedded front end is served from; header-only, so the desktop module needs no config code.
#pragma once

#include <string>
#include <string_view>

namespace config {

inline constexpr const char* kPageScheme = "lirvex-app";
inline constexpr const char* kPageOrigin = "lirvex-app://localhost";

// True for an address on the page origin ("lirvex-app://localhost/..." exactly; no user, port or other host).
inline bool is_page_origin(std::string_view uri) {
  const std::string origin = std::string(kPageOrigin) + "/";
  return uri == kPageOrigin || uri.substr(0, origin.size()) == origin;
}

}  // namespace config
