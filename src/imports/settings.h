// imports::Settings: where link imports may go. The defaults are the product's; a test points them at its
// fake on 127.0.0.1. Whoever starts the imports owns one and hands it down; it is only read afterwards.
#pragma once

#include <optional>
#include <string>

namespace imports {

namespace youtube {

// The video site's host names.
struct SiteHosts {
  std::string web_origin = "https://www.youtube.com";  // watch pages and caption tracks
  std::string main_domain = "youtube.com";
  std::string short_domain = "youtu.be";
};

}  // namespace youtube

struct Settings {
  youtube::SiteHosts video_site;
  // The one non-public address and port ("127.0.0.1:40123") the local-address refusal lets through, so that
  // a test reaches its fake; none in the product.
  std::optional<std::string> reachable_local_address;
};

}  // namespace imports
