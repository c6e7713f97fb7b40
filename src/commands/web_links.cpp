/*
 * Decides which addresses may be opened outside the application and opens them. Site paths go
 * through open_lirvex_web, which asks the service for a sign-in link and opens the plain page when
 * there is no token, the request is refused or the link is not acceptable. Other addresses go
 * through open_external_url, which checks them against a short list and passes account pages on to
 * open_lirvex_web. Both end in open_url, and no state is kept between calls.
 */
#include "commands/web_links.h"

#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/unicode_text.h"

namespace commands {

namespace {

constexpr std::string_view kNotWebPath = "Only Lirvex web paths are allowed";
constexpr std::string_view kNotAllowed = "URL not allowed";

// What follows an origin must not extend its host or port ("https://site.example.evil", "...:3000@evil").
bool ends_origin(std::string_view rest) { return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#'; }

// `text` is `origin` itself or an address on it.
bool on_origin(std::string_view text, std::string_view origin) {
  // The empty test matters because each text starts with an empty origin, and one beginning with
  // "/" would then pass.
  return !origin.empty() && text.starts_with(origin) && ends_origin(text.substr(origin.size()));
}

// "http://localhost:" followed by a port number and nothing that could name another host.
bool on_local_site(std::string_view text) {
  constexpr std::string_view prefix = "http://localhost:";
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  // At least one digit is required, and the number must end the text or be followed by "/", "?" or
  // "#". After the prefix, "5173/a" passes with four digits, while "5173x" and "/a" do not.
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return digits > 0 && ends_origin(rest.substr(digits));
}

// Account pages of the site, recognised anywhere inside an address.
bool names_account_page(std::string_view url) {
  // Without its scheme the host can be joined to each page name. The match has no end check, so
  // "/team" also finds "/team/members".
  const std::string host(kWebOrigin.substr(kWebOrigin.find("://") + 3));
  for (const char* page : {"/settings", "/team", "/connect", "/dashboard", "/upload", "/documents", "/desktop"}) {
    if (url.find(host + page) != std::string_view::npos) return true;
  }
  // The development site has a shorter list: its "/dashboard", "/upload" and "/documents" are not
  // matched here.
  for (const char* page : {"localhost:3000/settings", "localhost:3000/team", "localhost:3000/connect",
                           "localhost:3000/desktop"}) {
    if (url.find(page) != std::string_view::npos) return true;
  }
  return false;
}

util::Result<std::nullptr_t> open_url(AppHandle& app, const std::string& url) {
  // The opener can be absent, and is tested before use so the user gets a message.
  if (!app.opener) return util::err("No way to open " + url + " on this system");
  auto opened = app.opener->open_url(url);
  if (!opened.ok()) return std::move(opened).take_error();
  return nullptr;
}

// The service's sign-in link is opened only when it leads to the service's own sites.
bool acceptable_handoff_target(const std::string& url, const std::string& base) {
  // The third origin covers a service configured at an address other than the two fixed sites.
  return on_origin(url, kWebOrigin) || on_origin(url, kDevSiteOrigin) || on_origin(url, util::http::origin_of(base));
}

}  // namespace

std::optional<std::string> web_site_path(std::string_view path) {
  std::string_view text = util::trim(path);
  if (text.starts_with("/")) return std::string(text);
  for (std::string_view origin : {kWebOrigin, kDevSiteOrigin}) {
    if (!on_origin(text, origin)) continue;
    std::string_view rest = text.substr(origin.size());
    // An origin followed by "/team?x=1" gives "/team?x=1", and the bare origin gives "/", so the
    // result is not empty.
    return rest.empty() ? std::string("/") : std::string(rest);
  }
  return std::nullopt;
}

util::Result<std::nullptr_t> open_lirvex_web(AppHandle& app, std::string path) {
  auto next = web_site_path(path);
  if (!next) return util::err(std::string(kNotWebPath));
  auto& session = *app.state->session;
  // Must precede the fallback, which is built from the service address and would otherwise lead to
  // a refused one.
  if (const auto& refused = session.api_base_refused()) return util::err(*refused);
  const std::string fallback = session.api_base() + *next;

  auto token = session.ensure_access_token();
  // Without a token the page still opens, just not signed in by the hand-off.
  if (!token.ok()) return open_url(app, fallback);

  util::http::ServiceClient client(session.api_base());
  util::Json body = util::Json::object();
  body["next"] = *next;
  auto answer = client.post_json("/api/auth/desktop/web-handoff", util::json_dump(body), token.value());
  // A request that got no answer is returned as an error, while an answer with an error status
  // falls back to the plain page.
  if (!answer.ok()) return std::move(answer).take_error();
  if (!answer.value().success()) return open_url(app, fallback);

  util::Json reply;
  std::string parse_error;
  if (!util::json_parse(answer.value().body, reply, &parse_error)) {
    return util::err("error decoding response body: " + parse_error);
  }
  // The object test comes first because looking up a key in a JSON value of another kind can
  // throw.
  if (reply.is_object() && reply.contains("url") && reply["url"].is_string()) {
    std::string link = reply["url"].get<std::string>();
    if (acceptable_handoff_target(link, session.api_base())) return open_url(app, link);
    util::log::write("web", "sign-in link leads off the service's sites; opening the page without it");
  }
  // Reached when the reply holds no text link or the link was turned down above.
  return open_url(app, fallback);
}

util::Result<std::nullptr_t> open_external_url(AppHandle& app, std::string url) {
  const std::string text(util::trim(url));
  bool allowed = on_origin(text, kWebOrigin) || on_local_site(text) || text.starts_with("mailto:") ||
                 text.starts_with("cursor://");
  if (!allowed) return util::err(std::string(kNotAllowed));
  // Runs after the allow list, so it cannot admit an address. For a development address,
  // web_site_path keeps just the path, and the page opens at the configured service address.
  if (names_account_page(text)) return open_lirvex_web(app, text);
  return open_url(app, text);
}

}  // namespace commands
