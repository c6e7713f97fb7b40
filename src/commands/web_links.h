// commands: opening pages of the service's web site (signed in through a one-time hand-off when a session
// exists) and the few outside addresses the page may open.
#pragma once

#include "auth/supabase.h"
#include "commands/app_handle.h"
#include "util/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The service's web site; also the service address used when none is configured.
inline constexpr std::string_view kWebOrigin = auth::supabase::kDefaultApiBase;
// The web site as run on a developer's machine.
inline constexpr std::string_view kDevSiteOrigin = "http://localhost:3000";

// The site path that `path` names: a path beginning with "/", or an address on the web site or the development
// site (its rest, "/" when nothing follows). Absent for anything else, including an address whose host merely
// begins like the site's ("https://site.example.evil").
std::optional<std::string> web_site_path(std::string_view path);

// Opens the site path in the browser, through the service's one-time sign-in link when a session exists.
util::Result<std::nullptr_t> open_lirvex_web(AppHandle& app, std::string path);

// Opens an allowed outside address (the web site, a local development site, "mailto:", "cursor://");
// account pages of the site go through open_lirvex_web.
util::Result<std::nullptr_t> open_external_url(AppHandle& app, std::string url);

}  // namespace commands
