// The watch page: which video a link names, the page's title and the caption track it lists.
#include "imports/heap_peak.h"
#include "imports/youtube_cases.h"
#include "imports/youtube_page.h"

#include <gtest/gtest.h>

namespace yt = imports::youtube;
using namespace youtube_cases;

TEST(YoutubeLinks, VideoIds) {
  // An id runs over letters, digits, "_" and "-" and needs at least six of them, so "Ab_-12"
  // passes and "abcde" does not. Host names match in any case, but the id keeps its own. "v=" must
  // follow the "?" directly, and the search goes on past a link whose id is too short, as the last
  // case shows.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://www.youtube.com/watch?v=AbCdEf12345", "AbCdEf12345"},
      {"https://youtu.be/AbCdEf12345?t=3", "AbCdEf12345"},
      {"https://m.youtube.com/shorts/Ab_-12&x=1", "Ab_-12"},
      {"HTTPS://MUSIC.YOUTUBE.COM/embed/XyZxYz9", "XyZxYz9"},
      {"https://www.youtube.com/live/LiveId1?feature=share", "LiveId1"},
      {"https://youtu.be/abcde", std::nullopt},  // five characters
      {"https://www.youtube.com/watch?list=PL1&v=AbCdEf12345", std::nullopt},
      {"https://example.com/watch?v=AbCdEf12345", std::nullopt},
      {"see youtu.be/abc and youtu.be/LongerId", "LongerId"},
  };
  for (const auto& [url, id] : cases) EXPECT_EQ(yt::extract_video_id(url, {}), id) << url;
}

TEST(YoutubeText, Titles) {
  // The entity is decoded, the outer blanks are trimmed and the site's suffix is removed even when
  // it appears twice.
  EXPECT_EQ(yt::page_title("<title> Tom &amp; Jerry - YouTube - YouTube </title>", kId), "Tom & Jerry");
  // Entities are decoded once only: "&amp;#39;" becomes "&#39;" and must not go on to become an
  // apostrophe.
  EXPECT_EQ(yt::page_title("<title>A &amp;#39; B - YouTube</title>", kId), "A &#39; B");
  EXPECT_EQ(yt::page_title("<html>no title</html>", kId), std::string("YouTube ") + kId);
  // A page that is nearly all title: the title is cut, after decoding, to what a heading and a name can carry.
  std::string giant = "<title>";
  while (giant.size() < (30u << 20)) giant += "x&amp;";
  giant += " - YouTube</title>";
  // The peak is reset after the input is built, so the figure below counts what page_title itself
  // allocates.
  testsupport::heap::reset_peak();
  const std::string cut = yt::page_title(giant, kId);
  // Each six-byte "x&amp;" decodes to the two bytes "x&", so the decoded text is still far above
  // the limit and the result must fill it exactly.
  EXPECT_EQ(cut.size(), yt::kMaxTitleChars);
  EXPECT_EQ(cut.substr(0, 4), "x&x&");
  EXPECT_LE(testsupport::heap::peak_growth(), 3 * giant.size());
}

TEST(YoutubePage, CaptionTrackListedOrFoundInTheScript) {
  struct Case {
    const char* name;
    std::string html;
    std::optional<yt::CaptionTrack> track;  // absent: none
    std::string error;                       // non-empty: the page cannot be read for captions
  };
  const std::string site = "https://www.youtube.com";
  // A track may come from the site's host or a true subdomain over https; "notyoutube.com" only
  // ends in the same letters. An empty track list lets the script be searched, which gives listed
  // = false, while a list whose tracks lack an address is an error and not "no captions".
  const Case cases[] = {
      {"no caption data", "<html></html>", std::nullopt, ""},
      {"the first track with an address", "\"captionTracks\":[{\"name\":\"x\"},{\"baseUrl\":\"" + site +
                                              "/api/timedtext?v=1\"},{\"baseUrl\":\"" + site + "/second\"}]",
       yt::CaptionTrack{site + "/api/timedtext?v=1", true}, ""},
      {"a subdomain over https", "\"captionTracks\":[{\"baseUrl\":\"https://m.youtube.com/t\"}]",
       yt::CaptionTrack{"https://m.youtube.com/t", true}, ""},
      {"off the site's hosts", "\"captionTracks\":[{\"baseUrl\":\"https://notyoutube.com/t\"}]", std::nullopt, ""},
      {"a site host without https", "\"captionTracks\":[{\"baseUrl\":\"http://m.youtube.com/t\"}]", std::nullopt, ""},
      {"tracks without an address", "\"captionTracks\":[{\"name\":\"x\"}]", std::nullopt,
       "Could not read this video's captions: the page lists caption tracks without an address."},
      {"only the script's escaped address",
       "\"captionTracks\":[]<script>\"https:\\/\\/www.youtube.com\\/api\\/timedtext?v=1\\u0026x=2\"</script>",
       yt::CaptionTrack{site + "/api/timedtext?v=1&x=2", false}, ""},
      {"an escaped address with nothing after it", "\"https:\\/\\/www.youtube.com\\/api\\/timedtext\"", std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    // Three outcomes are possible: a failure, success with no track, and success with a track. The
    // checks below go in that order, because each step reads a value the one before has shown to
    // exist.
    auto found = yt::caption_track(c.html, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
    ASSERT_EQ(found->has_value(), c.track.has_value()) << c.name;
    if (!c.track) continue;
    EXPECT_EQ((*found)->url, c.track->url) << c.name;
    EXPECT_EQ((*found)->listed, c.track->listed) << c.name;
  }
}
