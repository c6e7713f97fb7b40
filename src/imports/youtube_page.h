// imports::youtube, the watch page: the video a link names, the page fetched as text, its title and the caption
// track it lists.
#pragma once

#include "imports/settings.h"
#include "util/http.h"
#include "util/result.h"

#include <cstddef>
#include <optional>
#include <string>

namespace imports::youtube {

std::optional<std::string> extract_video_id(const std::string& url, const SiteHosts& hosts);
std::string watch_url(const std::string& id, const SiteHosts& hosts);

// How every request of a video import goes: a browser's user agent, the time and size limits, the import policy.
util::http::Options client_options(const Settings& settings);

// The answer as it came. `too_large` is the sentence for an answer over the size limit; other failures are
// `prefix` and a plain reason.
util::Result<util::http::Response> fetch(const std::string& url, const util::http::Options& client,
                                         const char* too_large, const std::string& prefix);

struct Page {
  long status = 0;
  std::string text;  // decoded, without control characters but tab and line feed
};
// fetch, read as text.
util::Result<Page> fetch_text(const std::string& url, const util::http::Options& client, const char* too_large,
                              const std::string& prefix);

// Longest title kept, in characters: it becomes the note's heading, the file name and the message.
inline constexpr size_t kMaxTitleChars = 300;
// The page's title (decoded, at most kMaxTitleChars characters), or "YouTube {id}" without a title element.
std::string page_title(const std::string& html, const std::string& id);

struct CaptionTrack {
  std::string url;
  // True for an address from the page's track list; false for one found escaped inside its script text.
  bool listed = true;
};
// The first caption track of the page: nothing when it lists none (or one off the site's hosts), an error when
// it lists tracks without an address.
util::Result<std::optional<CaptionTrack>> caption_track(const std::string& html, const SiteHosts& hosts);

}  // namespace imports::youtube
