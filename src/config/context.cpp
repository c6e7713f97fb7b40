/*
 * Turns the configuration, permission data, icon and bridge script compiled into the program into
 * one AppContext, or an error. build_context reads the JSON members first, then checks the
 * version, the development address and the icon, and builds the permission authority last. The
 * asset table is handed to it ready-made; embedded_asset_table makes one that carries the bridge
 * script's digest. page_csp later brings those digests back out and appends them to the configured
 * policy.
 */
#include "config/context.h"

#include "config/embedded.h"
#include "util/digest.h"


#include <charconv>

namespace config {

namespace {

// from_chars stops at the first character it cannot use, so comparing ptr with the end is what
// refuses "1x"; a value too large for 64 bits comes back through ec. "0" passes, but "01" is
// refused for its leading zero.
util::Result<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || (text.size() > 1 && text[0] == '0')) {
    return util::err("not a version number: " + std::string(text));
  }
  return value;
}

// Width and height of a PNG from its header.
util::Result<Icon> png_icon(std::string_view png) {
  static const char signature[] = "\x89PNG\r\n\x1a\n";
  // 24 bytes cover the signature (8), the chunk length (4), the type IHDR (4) and the width and
  // height (4 each), so the reads at 16 and 20 below stay inside the data.
  if (png.size() < 24 || png.substr(0, 8) != std::string_view(signature, 8) || png.substr(12, 4) != "IHDR") {
    return util::err("window icon is not a PNG");
  }
  // Reading through unsigned char keeps bytes above 0x7f from being sign-extended; the bytes 00 00
  // 02 00 give 512.
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  };
  return Icon{static_cast<int>(be32(16)), static_cast<int>(be32(20)), png};
}

bool valid_http_url(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    if (url.rfind(scheme, 0) == 0 && url.size() > std::string_view(scheme).size()) return true;
  }
  return false;
}

}  // namespace

util::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off before the dash is looked for, because it may hold a dash itself:
  // "1.2.3+a-b" has build "a-b" and an empty pre.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return util::err("not a version: " + std::string(text));
    auto n = number(text.substr(0, dot));
    if (!n.ok()) return std::move(n).take_error();
    *parts[i] = n.value();
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

// The single quotes are part of the result, since page_csp puts it into script-src as it stands.
// The hash covers the exact bytes, so a script changed afterwards no longer matches its digest.
util::Result<std::string> script_digest(std::string_view script) {
  auto hash = util::digest::sha256(script);
  if (!hash) return std::move(hash).take_error();
  auto text = util::digest::base64_encode(*hash);
  if (!text) return std::move(text).take_error();
  return "'sha256-" + *text + "'";
}

util::Result<AssetTable> embedded_asset_table() {
  auto bridge = script_digest(embedded::bridge_js());
  if (!bridge) return std::move(bridge).take_error();
  AssetTable table;
  table.assets = embedded::assets();
  table.global_digests.push_back(std::move(*bridge));
  table.page_digests["/index.html"] = {};
  return table;
}

// The pointer leads into the windows vector and holds only while that vector is unchanged. With
// duplicate labels the first one wins.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string AppContext::page_csp(std::string_view page_path) const {
  std::vector<std::string> digests = assets.global_digests;
  // A path without an entry of its own still gets the global digests.
  if (auto it = assets.page_digests.find(std::string(page_path)); it != assets.page_digests.end()) {
    digests.insert(digests.end(), it->second.begin(), it->second.end());
  }
  if (digests.empty()) return csp;
  // Scripts fall under default-src here; a script-src with the same sources plus the digests keeps that.
  std::string script_src = "script-src 'self'";
  for (const auto& d : digests) script_src += " " + d;
  return csp + "; " + script_src;
}

std::vector<std::string> AppContext::deep_link_schemes() const {
  std::vector<std::string> out;
  // Each contains check has to come before its operator[], which on const JSON must not meet a
  // missing key.
  if (plugins.contains("deep-link")) {
    const auto& dl = plugins["deep-link"];
    if (dl.contains("desktop") && dl["desktop"].contains("schemes")) {
      for (const auto& s : dl["desktop"]["schemes"]) {
        if (s.is_string()) out.push_back(s.get<std::string>());
      }
    }
  }
  return out;
}

util::Result<AppContext> build_context(AssetTable assets) {
  util::Json conf;
  std::string error;
  if (!util::json_parse(embedded::app_config_json(), conf, &error) || !conf.is_object()) {
    return util::err("application configuration does not read: " + error);
  }
  AppContext ctx;
  // at() throws when a member is missing, which fails the whole build; value() takes its default
  // instead, but still throws when the member has the wrong type.
  try {
    ctx.product_name = conf.at("productName").get<std::string>();
    ctx.version = conf.at("version").get<std::string>();
    ctx.identifier = conf.at("identifier").get<std::string>();
    for (const auto& w : conf.at("app").at("windows")) {
      WindowConfig window;
      window.label = w.value("label", "main");
      window.url = w.value("url", "index.html");
      window.title = w.value("title", "");
      window.width = w.value("width", 800);
      window.height = w.value("height", 600);
      window.min_width = w.value("minWidth", 0);
      window.min_height = w.value("minHeight", 0);
      window.hidden_title = w.value("hiddenTitle", false);
      window.title_bar_style = w.value("titleBarStyle", "Visible");
      ctx.windows.push_back(window);
    }
    // Each directive is a list of words joined by spaces: ["default-src", "'self'"] becomes
    // "default-src 'self'".
    for (const auto& directive : conf.at("app").at("security").at("csp")) {
      std::string text;
      for (const auto& part : directive) {
        if (!text.empty()) text += ' ';
        text += part.get<std::string>();
      }
      if (!ctx.csp.empty()) ctx.csp += "; ";
      ctx.csp += text;
    }
    ctx.dev_url = conf.at("build").value("devUrl", "");
    for (const auto& icon : conf.at("bundle").at("icon")) ctx.icons.push_back(icon.get<std::string>());
    ctx.plugins = conf.at("plugins");
    const auto& pkg = conf.at("package");
    ctx.package.name = ctx.product_name;
    ctx.package.authors = pkg.value("authors", "");
    ctx.package.description = pkg.value("description", "");
    ctx.package.package_name = pkg.value("name", "");
  } catch (const std::exception& e) {
    return util::err(std::string("application configuration: ") + e.what());
  }
  auto version = parse_semver(ctx.version);
  if (!version.ok()) return std::move(version).take_error();
  ctx.package.version = version.value();
  if (!ctx.dev_url.empty() && !valid_http_url(ctx.dev_url)) return util::err("development address is not a URL");

  auto icon = png_icon(embedded::icon_png());
  if (!icon.ok()) return std::move(icon).take_error();
  ctx.default_window_icon = icon.value();

  auto authority = Authority::build(embedded::permissions_json());
  if (!authority.ok()) return std::move(authority).take_error();
  ctx.authority = std::move(authority).value();
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace config
