// config::embedded: the data compiled into the executable at build time: the front end's files (Brotli
// streams), the application configuration, the permission set, the bridge script, the window icon and the
// picture-analysis script.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace config::embedded {

struct EmbeddedAsset {
  std::string_view path;    // absolute request path, e.g. "/index.html"
  std::string_view brotli;  // the file as a Brotli stream
  size_t decoded_size;
};

std::span<const EmbeddedAsset> assets();
std::string_view app_config_json();
std::string_view permissions_json();
std::string_view bridge_js();
std::string_view icon_png();
// The picture-analysis script that the picture model pack runs.
std::string_view vision_script_py();

}  // namespace config::embedded
