// config::assets: serving the embedded front end by request path, and the content-security policy of pages.
#pragma once

#include "config/embedded.h"
#include "util/result.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The front end's files with the script digests ('sha256-...') the shell adds to every page's policy.
struct AssetTable {
  std::span<const embedded::EmbeddedAsset> assets;
  std::vector<std::string> global_digests;
  std::map<std::string, std::vector<std::string>> page_digests;  // "/index.html" -> none
};

struct AssetResponse {
  std::string path;  // the table key that answered
  std::string body;  // decoded bytes
  std::string content_type;
};

// Percent-decodes the path, drops one leading "/" ("" means "index.html"), then tries the path, the path
// with ".html", the path with "/index.html", and finally the page shell "index.html".
util::Result<AssetResponse> lookup_asset(const AssetTable& table, std::string_view request_path);

// The content type served for a file name (by extension).
std::string content_type_for(std::string_view path);

// True when a response with this table key is a page that carries the content-security policy.
bool is_html(std::string_view path);

// Decodes a Brotli stream.
util::Result<std::string> brotli_decode(std::string_view stream);

}  // namespace config
