// The captions: a timed-text track read as plain text, and what the import makes of the tracks a page lists.
#include "imports/import_fakes.h"
#include "imports/youtube.h"
#include "imports/youtube_captions.h"
#include "imports/youtube_cases.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace yt = imports::youtube;
using namespace youtube_cases;
using testsupport::read_file;

// Checks how a timed-text track becomes one line of plain text, then how the import fares with the
// tracks a watch page lists. The second test serves one changing page from a fake site and runs
// the whole import for each case. It expects either a note with the caption text or an exact error
// and an empty vault.
TEST(YoutubeText, Captions) {
  // Cues are joined by one space, and empty ones add none. &amp; is decoded first and once, the
  // other entities after it: &amp;#39; ends as an apostrophe, but &amp;amp; stops at &amp;. Tags
  // are removed after decoding, so escaped ones go too, while a "<" that is never closed stays. A
  // cue without its end tag is dropped.
  const std::pair<std::string, std::string> xml[] = {
      {kXml, "a b c"},
      {"<text>x &amp;#39; y &lt;i&gt;z&lt;/i&gt;</text>", "x ' y z"},
      {"<text>  </text><text>one</text>", "one"},
      {"<transcript/>", ""},
      {"<text>&amp;amp;</text><text>&amp;amp;lt;</text>", "&amp; &amp;lt;"},
      {"<text>&amp;lt;b&amp;gt;bold&amp;lt;/b&amp;gt; &amp;quot;q&amp;quot;</text>", "bold \"q\""},
      {"<text>x <b>y</b> z &lt;</text>", "x y z <"},
      {"<text>a &gt; b &lt;c</text>", "a > b <c"},
      {"<text>&lt;a&gt;&lt;<b>&lt;/a&gt;keep</text>", "keep"},
      {"<text>line\none\n</text>", "line one"},
      {"<text>\n &lt;br/&gt; \n</text><text dur=\"1\">b</text>", "b"},
      {"<textline>x</text><text>y</text><text>never closed", "x y"},
      {"<text>a</text><text", "a"},
  };
  for (const auto& [in, out] : xml) EXPECT_EQ(yt::plain_from_timedtext_xml(in), out) << in;
}

TEST(YoutubeImport, CaptionOutcomes) {
  struct Case {
    const char* name;
    std::string tracks;  // the captionTracks value, or a script fallback when it starts with "fallback"
    std::string error;   // empty: a captions document
  };
  testsupport::MediaMachine machine;
  testsupport::FakeVideoSite site;
  std::string escaped_origin = site.base();
  // Writes each "/" as "\/", the way scripts on the page hold addresses. The search resumes two
  // characters on, past the slash just moved; one step less would find it again without end.
  for (size_t at = escaped_origin.find('/'); at != std::string::npos; at = escaped_origin.find('/', at + 2))
    escaped_origin.replace(at, 1, "\\/");
  const Case cases[] = {
      {"no caption data", "", "No captions for this video. Install Video & audio in Features, then import again. "
                              "We'll download the file and transcribe it on this computer."},
      {"tracks without baseUrl", "[{\"name\":\"x\"}]",
       "Could not read this video's captions: the page lists caption tracks without an address."},
      {"a track off the site's hosts", "[{\"baseUrl\":\"http://203.0.113.9/api/timedtext\"}]",
       "No captions for this video. Install Video & audio in Features, then import again. We'll download the file "
       "and transcribe it on this computer."},
      {"a ']' inside a string falls back to the script address", "fallback[{\"baseUrl\":\"x]\"}]", ""},
  };
  site.captions("/api/timedtext", kXml);
  std::string current;
  // Reads current when the request comes, so one handler serves every case; the loop has to set it
  // before the import runs.
  site.server().server().Get("/watch", [&current](const httplib::Request&, httplib::Response& res) {
    res.set_content(current, "text/html");
  });
  for (const Case& c : cases) {
    std::string html = testsupport::watch_page("Clip", c.tracks.rfind("fallback", 0) == 0 ? c.tracks.substr(8) : c.tracks);
    if (c.tracks.rfind("fallback", 0) == 0) html += "<script>\"" + escaped_origin + "\\/api\\/timedtext?v=1\\u0026x=2\"</script>";
    current = html;
    testsupport::TempDir vault;
    auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_NE(read_file(r->path).find("\na b c\n"), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_TRUE(fs::is_empty(vault.path())) << c.name;
    }
  }
}
