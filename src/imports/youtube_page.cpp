/*
 * Takes a link to a video and gets from its watch page what an import needs. extract_video_id cuts
 * the id out of the link, watch_url builds the page address from it, and fetch_text loads that
 * address with the limits from client_options. page_title and caption_track then search the
 * returned text directly, without building an HTML tree. Data passes through arguments and results
 * alone; the functions share no changing state.
 */
#include "imports/youtube_page.h"

#include "imports/character_references.h"
#include "imports/import_policy.h"
#include "util/ascii_case.h"
#include "util/json.h"
#include "util/text_pattern.h"
#include "util/unicode_text.h"

#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

namespace imports::youtube {
namespace {

// Also handed to import_policy::fetch_failure, so the limit set on the request and the one given
// with a failure are the same.
constexpr std::chrono::seconds kTimeout{45};
// 32 shifted left by 20 bits is 33,554,432 bytes, or 32 MiB.
constexpr size_t kMaxPageBytes = 32u << 20;

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes outside ASCII.
bool is_id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// One pass from left to right; inserted text is not searched again, so a `to` that contains `from`
// does no harm. `from` must not be empty, or the search would stay at the same place forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at);
  s = std::move(out);
}

std::string host_of_origin(const std::string& origin) {
  const size_t start = origin.find("://");
  if (start == std::string::npos) return "";
  std::string host = origin.substr(start + 3);
  if (host.empty() || host[0] == '[') return host;
  return host.substr(0, host.find(':'));
}

// Caption addresses come from the page: only the site's own hosts, and https unless it is the web origin.
bool caption_address_allowed(const std::string& url, const SiteHosts& hosts) {
  const std::string origin = util::http::origin_of(url);
  if (origin.empty()) return false;
  // The whole origin is compared here, scheme included, so a web origin configured with http
  // passes before the https rule is applied.
  if (origin == util::http::origin_of(hosts.web_origin)) return true;
  if (origin.rfind("https://", 0) != 0) return false;
  const std::string host = host_of_origin(origin);
  const std::string main = util::ascii_lower(hosts.main_domain);
  return host == main || (host.size() > main.size() && host.compare(host.size() - main.size() - 1, std::string::npos,
                                                                    "." + main) == 0);
}

}  // namespace

std::optional<std::string> extract_video_id(const std::string& url, const SiteHosts& hosts) {
  const std::string lowered = util::ascii_lower(url);
  const std::string short_prefix = util::ascii_lower(hosts.short_domain) + "/";
  const std::string main_prefix = util::ascii_lower(hosts.main_domain) + "/";
  auto id_at = [&](size_t at) -> std::optional<std::string> {
    size_t end = at;
    while (end < url.size() && is_id_char(url[end])) ++end;
    // Fewer than six id characters is no id, and the scan goes on to later matches.
    if (end - at < 6) return std::nullopt;
    return url.substr(at, end - at);
  };
  for (size_t i = 0; i < lowered.size(); ++i) {
    if (lowered.compare(i, short_prefix.size(), short_prefix) == 0) {
      if (auto id = id_at(i + short_prefix.size())) return id;
    }
    if (lowered.compare(i, main_prefix.size(), main_prefix) == 0) {
      for (const char* kind : {"watch?v=", "embed/", "shorts/", "live/"}) {
        const size_t at = i + main_prefix.size();
        // `at` is at most the text's length, since the prefix has just matched; compare therefore
        // cannot throw, even when the link ends right after the slash.
        if (lowered.compare(at, std::char_traits<char>::length(kind), kind) != 0) continue;
        if (auto id = id_at(at + std::char_traits<char>::length(kind))) return id;
      }
    }
  }
  return std::nullopt;
}

std::string watch_url(const std::string& id, const SiteHosts& hosts) { return hosts.web_origin + "/watch?v=" + id; }

util::http::Options client_options(const Settings& settings) {
  util::http::Options o;
  o.timeout = kTimeout;
  o.user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
      "Safari/537.36";
  o.max_body_bytes = kMaxPageBytes;
  o.address_check = import_policy::address_check(settings);
  o.only_own_headers = true;
  return o;
}

// Two failures get their own sentence: an answer over the size limit and an address the policy
// refused. The refusal keeps its kind, so callers can still tell it apart. The HTTP status is not
// judged here; fetch_text passes it on in Page.
util::Result<util::http::Response> fetch(const std::string& url, const util::http::Options& client,
                                         const char* too_large, const std::string& prefix) {
  util::http::Request r;
  r.url = url;
  r.options = client;
  auto response = util::http::send(r);
  if (!response.ok() && response.error_kind() == util::ErrorKind::too_large) return util::err(too_large);
  if (!response.ok() && response.error_kind() == util::ErrorKind::refused) {
    return util::err(import_policy::kLocalRefused, util::ErrorKind::refused);
  }
  if (!response.ok()) return import_policy::fetch_failure(prefix, std::move(response).take_error(), kTimeout);
  return response;
}

util::Result<Page> fetch_text(const std::string& url, const util::http::Options& client, const char* too_large,
                              const std::string& prefix) {
  auto response = fetch(url, client, too_large, prefix);
  if (!response.ok()) return std::move(response).take_error();
  return Page{response->status,
              util::without_controls(util::http::decode_body(response->body, response->content_type))};
}

std::string page_title(const std::string& html, const std::string& id) {
  static const util::TextPattern title_element("<title>([^<]+)</title>");
  std::vector<std::string> groups;
  if (!title_element.find(html, &groups)) return "YouTube " + id;
  std::string_view t = util::trim(groups[0]);
  // Trimming first brings the suffix to the very end. The loop takes off repeats too: "Clip -
  // YouTube - YouTube" becomes "Clip".
  static constexpr std::string_view kSuffix = " - YouTube";
  while (t.ends_with(kSuffix)) t.remove_suffix(kSuffix.size());
  t = util::trim(t);
  // Decoding only shortens: the first kMaxTitleChars decoded characters lie within this many of the raw ones.
  t = util::first_chars(t, kMaxTitleChars * std::string_view("&amp;").size());
  // "&amp;" has 5 characters, so at most 300 * 5 = 1500 raw characters reach the decoding. The cut
  // to 300 is made again afterwards, when the decoded length is known.
  static constexpr CharacterReference kRefs[] = {{"&amp;", "&"}, {"&#39;", "'"}};
  return std::string(util::trim(util::first_chars(util::label_text(decode_references(t, kRefs)), kMaxTitleChars)));
}

util::Result<std::optional<CaptionTrack>> caption_track(const std::string& html, const SiteHosts& hosts) {
  static constexpr std::string_view kKey = "\"captionTracks\":";
  const size_t key = html.find(kKey);
  if (key != std::string::npos) {
    const std::string after = html.substr(key + kKey.size());
    // The list is cut at the first "]", whatever it belongs to. If that piece does not parse, or
    // is an empty list, the search goes on to the script text below.
    const size_t close = after.find(']');
    if (close != std::string::npos && close != 0) {
      util::Json tracks;
      if (!util::json_parse(after.substr(0, close + 1), tracks)) tracks = nullptr;
      if (tracks.is_array() && !tracks.empty()) {
        for (const auto& track : tracks) {
          if (!track.is_object() || !track.contains("baseUrl") || !track["baseUrl"].is_string()) continue;
          std::string url = track["baseUrl"].get<std::string>();
          // The first track with an address decides: if its host is not allowed, the answer is no
          // captions and later tracks are not tried.
          if (!caption_address_allowed(url, hosts)) return std::optional<CaptionTrack>();
          return std::optional<CaptionTrack>(CaptionTrack{std::move(url), true});
        }
        return util::err("Could not read this video's captions: the page lists caption tracks without an address.");
      }
    }
  }
  // Fallback: the caption-track address as it stands escaped inside the page's script text.
  std::string escaped = hosts.web_origin + "/api/timedtext";
  // Script text writes each slash as "\/", so the address has to be searched for in that form.
  replace_all(escaped, "/", "\\/");
  const size_t at = html.find(escaped);
  if (at == std::string::npos) return std::optional<CaptionTrack>();
  // The address runs up to the closing quote of its string. With no quote, or nothing after the
  // path, there is no track.
  const size_t end = html.find('"', at + escaped.size());
  if (end == std::string::npos || end == at + escaped.size()) return std::optional<CaptionTrack>();
  std::string url = html.substr(at, end - at);
  replace_all(url, "\\/", "/");
  replace_all(url, "\\u0026", "&");
  // No host check is needed here: the match begins with the web origin followed by a slash, so the
  // host is fixed. False for `listed` makes a failed fetch of this track count as no captions.
  return std::optional<CaptionTrack>(CaptionTrack{std::move(url), false});
}

}  // namespace imports::youtube
