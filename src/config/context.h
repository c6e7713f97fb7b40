// config::AppContext: the compiled-in, read-only description of the desktop application (identity, the
// "main" window, security policy, plugin settings, package information, window icon, embedded front end and
// permission authority). Built once at start-up by build_context and only read afterwards.
#pragma once

#include "config/assets.h"
#include "config/page_origin.h"
#include "config/permissions.h"
#include "util/json.h"
#include "util/result.h"


#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace config {

inline constexpr const char* kIdentifier = "app.lirvex.Lirvex";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kDeepLinkScheme = "lirvex";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

// Reads "MAJOR.MINOR.PATCH[-pre][+build]".
util::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool hidden_title = false;
  std::string title_bar_style;
};

struct Icon {
  int width = 0, height = 0;
  std::string_view png;  // referenced in place
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;               // the five directives joined by "; "
  std::string dev_url;           // development builds only
  std::vector<std::string> icons;
  util::Json plugins;            // each plugin's own member
  PackageInfo package;
  Icon default_window_icon;
  AssetTable assets;
  Authority authority;

  const WindowConfig* window(std::string_view label) const;
  // The policy sent with an HTML page: the configured one, with the global and page digests added to the
  // script sources.
  std::string page_csp(std::string_view page_path) const;
  std::vector<std::string> deep_link_schemes() const;
};

// The context builder: parses the compiled-in configuration and attaches the assets. Fails only when a
// fixed value does not parse.
util::Result<AppContext> build_context(AssetTable assets);

// The asset table from the data compiled in, with the digests of the scripts the shell injects.
util::Result<AssetTable> embedded_asset_table();

// "'sha256-...'" of a script.
util::Result<std::string> script_digest(std::string_view script);

}  // namespace config
