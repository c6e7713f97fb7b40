// imports::youtube, the captions: a caption track fetched and read as plain text.
#pragma once

#include "imports/youtube_page.h"
#include "util/http.h"
#include "util/result.h"

#include <optional>
#include <string>

namespace imports::youtube {

// The text of a timed-text track: its caption elements' text decoded, markup removed, joined by blanks.
std::string plain_from_timedtext_xml(const std::string& xml);

// The captions the track holds. A listed track that cannot be fetched ends the import (the error); one found
// only in the page's script text gives nothing then.
util::Result<std::optional<std::string>> fetch_captions(const CaptionTrack& track, const util::http::Options& client);

}  // namespace imports::youtube
