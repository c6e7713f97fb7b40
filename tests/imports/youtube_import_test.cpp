// The video import as a whole: safe names, the captions note, what each outcome says, requests and limits,
// against a fake watch page and a fake yt-dlp.
#include "imports/import_fakes.h"
#include "imports/import_policy.h"
#include "imports/youtube.h"
#include "imports/youtube_cases.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/text.h"
#include "support/temp_dir.h"
#include "util/unicode_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace fs = std::filesystem;
namespace yt = imports::youtube;
using namespace youtube_cases;
using testsupport::read_file;

// Each title is turned into a base name, and that name is tried in the three forms built in the
// inner loop: plain video, video with a long suffix, and note. The checks call the indexer's own
// path rules, so a change to those rules that would hide an imported file fails here.
TEST(YoutubeNames, TitlesGiveSafeIndexableNames) {
  // 100 characters of three bytes make 300 bytes, more than the 255 checked below, so base_name
  // has to cut this title and still leave room for the id.
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE6\xBC\xA2";  // 漢
    return s;
  }();
  // 90 characters of four bytes make 360 bytes. A cut that counts bytes alone could land inside
  // one of them and leave broken UTF-8.
  const std::string emoji = [] {
    std::string s;
    for (int i = 0; i < 90; ++i) s += "\xF0\x9F\x8E\xAC";  // clapper board
    return s;
  }();
  // Each title has its own trap: a yt-dlp template, a leading dot that would hide the file, a part
  // shaped like a downloader fragment, two overlong titles, characters a path cannot hold, only
  // dots, a line break, and invisible control or direction characters. The literal is split after
  // \xAE because the hex escape would otherwise take in the 4 that follows.
  const std::string titles[] = {"%(id)s", ".NET 8", "clip.f22.mp4.x", cjk, emoji, "AC/DC: Live?", "...", "a\nb",
                                "Invoice \xE2\x80\xAE" "4pm.exe \xF0\x9F\x8E\xAC", "c1\xC2\x9B" "x\xE2\x81\xA6" "y"};
  testsupport::TempDir vault;
  for (const std::string& title : titles) {
    const std::string base = yt::base_name(title, kId);
    for (const std::string& name : {base + ".mp4", base + "-" + std::string(36, 'u') + ".mp4", base + ".md"}) {
      const fs::path path = vault.path() / name;
      // The captions file swaps the 4 bytes of ".mp4" for the 13 of ".captions.txt", so a video
      // name may have at most 246 bytes. The form with the 37-byte suffix is the tightest: it
      // leaves 205 bytes for the base, id included.
      EXPECT_LE(name.size() + std::string(".captions.txt").size() - 4, 255u) << title;
      EXPECT_FALSE(indexer::processed::should_skip_path(path)) << title << " -> " << name;
      EXPECT_TRUE(indexer::parsers::text::is_indexable_path(path)) << name;
      EXPECT_FALSE(indexer::processed::is_ytdlp_format_file(path)) << name;
    }
    EXPECT_NE(base[0], '.') << title;
    // Running the filter over the finished name must change nothing, which proves that no control
    // or format character is left in it.
    EXPECT_EQ(base, util::without_control_and_format(base)) << title;
    EXPECT_TRUE(std::ofstream(vault.path() / (base + ".mp4")).good()) << title;  // the system takes the name
    EXPECT_NE(base.find(std::string(" [") + kId + "]"), std::string::npos);
  }
  EXPECT_EQ(yt::base_name("%(id)s", kId), std::string("%(id)s [") + kId + "]");  // kept as text, never a template
  // The slash, the colon and the question mark each become one hyphen, and the blank after the
  // colon stays.
  EXPECT_EQ(yt::sanitize_filename("AC/DC: Live?"), "AC-DC- Live-");
  // The direction mark U+202E is dropped without a replacement, while the four-byte emoji beside
  // it stays.
  EXPECT_EQ(yt::base_name("Invoice \xE2\x80\xAE" "4pm.exe \xF0\x9F\x8E\xAC", kId),
            std::string("Invoice 4pm.exe \xF0\x9F\x8E\xAC [") + kId + "]");
  // A title of blanks leaves nothing to build a name from, so a fixed word takes its place.
  EXPECT_EQ(yt::sanitize_filename("  "), "youtube-import");
}

TEST(YoutubeImport, CaptionsDocumentWhenVideoToolsAreMissing) {
  testsupport::MediaMachine machine;
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Tom &amp; Jerry", "[{\"name\":\"x\"},{\"baseUrl\":\"" + site.base() +
                                                                "/api/timedtext?v=1\\u0026lang=en\"}]"));
  site.captions("/api/timedtext", kXml);
  testsupport::TempDir vault;
  // The folder "new" is not made beforehand, so the import has to create it, and the blanks in
  // front of the link must be trimmed.
  auto first = yt::import_youtube_to_vault((vault / "new").string(), "  " + kLink, site.settings(), machine.tools);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->title, "Tom & Jerry");
  EXPECT_EQ(first->message, "Imported “Tom & Jerry” from captions. Search stays offline.");
  EXPECT_EQ(first->path, vault / "new" / (std::string("Tom & Jerry [") + kId + "].md"));
  // The note is compared whole, so any change of wording or spacing shows here. The 5 characters
  // are "a b c" with its two blanks.
  EXPECT_EQ(read_file(first->path),
            "# Tom & Jerry\n\nSource: " + site.base() + "/watch?v=" + kId +
                "\nImported: captions (network once) → stored locally for offline search.\n\n## What was said\n\n"
                "- Caption words: 3\n- Characters: 5\n\na b c\n\n## Notes\n\nCaptions only. Install Video & audio in "
                "Features, then import again for a full local transcript and visual journal.\n");
  // The same video again must not overwrite the first note; the number goes after the id, before
  // the extension.
  auto second = yt::import_youtube_to_vault((vault / "new").string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->path.filename(), std::string("Tom & Jerry [") + kId + "]-2.md");
  // Two imports make four requests, page then captions each time. The recorded path has no query,
  // so the second entry is the bare captions path.
  const auto seen = site.server().seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].path, "/api/timedtext");
}

// With the video tools ready but no yt-dlp anywhere, the note and the error say what is missing, not that the
// link failed.
TEST(YoutubeImport, MissingDownloadHelperIsNamed) {
  testsupport::VideoMachine machine("merged");
  // The helper is taken away only after the machine is set up, so the other video tools stay in
  // place and yt-dlp is the one thing missing.
  fs::remove(machine.bin() / "yt-dlp");
  testsupport::TempDir vault;
  {
    // This site offers captions, so the import still succeeds and the missing helper is explained
    // inside the note. The block ends this site before the next one, which has no captions, is set
    // up.
    testsupport::FakeVideoSite site;
    site.page(kId, testsupport::watch_page("Talk", "[{\"baseUrl\":\"" + site.base() + "/api/timedtext\"}]"));
    site.captions("/api/timedtext", kXml);
    auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string note = read_file(r->path);
    EXPECT_NE(note.find("Video downloads also need yt-dlp: click Install on Video & audio in Features, or run "
                        "`sudo apt install yt-dlp`, then import again"),
              std::string::npos)
        << note;
    EXPECT_EQ(note.find("did not work for this link"), std::string::npos);
  }
  // Without captions there is nothing to write a note from, so the same advice comes back as the
  // error instead.
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Talk"));
  auto none = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_FALSE(none.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the message may vary.
  EXPECT_EQ(none.error().rfind("No captions for this video. Video downloads also need yt-dlp", 0), 0u) << none.error();
}

TEST(YoutubeImport, SecondDownloadIsNumberedAndWithoutCaptionsNoSideFile) {
  testsupport::VideoMachine machine("merged");
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Talk"));
  testsupport::TempDir vault;
  auto first = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  auto second = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  // Both results are checked before either is used, since reading the value of a failed one would
  // not be valid.
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(second->path.filename(), std::string("Talk [") + kId + "]-2.mp4");
  EXPECT_EQ(second->message, "Imported “Talk”. Processing now: speech and on-screen text. This can take a minute.");
  // The numbered name comes first because "-" sorts before "." in byte order. Comparing the full
  // list also shows that no captions file and no partial download stayed behind.
  EXPECT_EQ(names_in(vault.path()),
            (std::vector<std::string>{std::string("Talk [") + kId + "]-2.mp4", std::string("Talk [") + kId + "].mp4"}));
}

TEST(YoutubeImport, FailuresBeforeAnythingIsWritten) {
  testsupport::MediaMachine machine;
  testsupport::TempDir vault;
  // An id of three characters is too short to count as one, so the link is refused before any page
  // is asked for.
  auto bad = yt::import_youtube_to_vault(vault.path().string(), "https://youtu.be/abc", {}, machine.tools);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Not a valid YouTube URL");
  // The real site is never reached from tests: the default web origin is refused only by the network, so
  // point it at a closed local port, which the policy refuses before connecting.
  imports::Settings settings;
  settings.video_site.web_origin = "http://127.0.0.1:9";
  auto local = yt::import_youtube_to_vault(vault.path().string(), kLink, settings, machine.tools);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error(), imports::import_policy::kLocalRefused);
  // One check at the end covers both refusals: neither may leave a file or a folder in the vault.
  EXPECT_TRUE(fs::is_empty(vault.path()));
}

TEST(YoutubeImport, AMissingVideoIsSaidAsSuchBeforeItsPageIsRead) {
  testsupport::MediaMachine machine;
  testsupport::FakeVideoSite site;
  // The handler holds this by reference, so the loop changes the answer by setting it and needs no
  // new handler for each case.
  int status = 404;
  site.server().server().Get("/watch", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("<title>Not here - YouTube</title>", "text/html");  // no caption data, as error pages have
  });
  // 404 and 410 mean the video is not there, so the text points at the link. 503 says nothing
  // about the link, so only the fetch is reported. If the page were read before its status, all
  // three would end in a message about captions instead.
  const std::pair<int, std::string> cases[] = {
      {404, "This video could not be found (404 Not Found). Check the link."},
      {410, "This video could not be found (410 Gone). Check the link."},
      {503, "Could not fetch the video page (503 Service Unavailable)"},
  };
  testsupport::TempDir vault;
  for (const auto& [code, text] : cases) {
    status = code;
    auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_TRUE(fs::is_empty(vault.path()));
}

TEST(YoutubeImport, RequestsCarryOnlyTheUserAgentAndOverSizeAnswersSaySo) {
  testsupport::MediaMachine machine;
  testsupport::FakeVideoSite site;
  // One set of header names for each request, in order of arrival; it is read only after the
  // import has returned.
  std::vector<std::set<std::string>> names;
  // 33 MiB, one more than the 32 MiB the messages below name.
  const std::string huge(33u << 20, 'x');
  // One pattern serves both the page and the captions, so the headers of both kinds of request are
  // recorded in the same place.
  site.server().server().Get(R"(/(watch|api/timedtext))", [&](const httplib::Request& req, httplib::Response& res) {
    std::set<std::string> seen;
    for (const auto& [name, value] : req.headers) {
      if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) seen.insert(name);  // the server's own
    }
    names.push_back(seen);
    if (req.path == "/api/timedtext") return res.set_content(req.has_param("big") ? huge : kXml, "text/xml");
    if (req.get_param_value("v") == "HugePage1") return res.set_content(huge, "text/html");
    // The video id picks the scenario: kId gets a small captions file, HugePage1 was already
    // answered with an oversized page, and HugeCaps1 gets a normal page whose captions are
    // oversized.
    const std::string track = req.get_param_value("v") == kId ? "/api/timedtext?v=1" : "/api/timedtext?big=1";
    res.set_content(testsupport::watch_page("Talk", "[{\"baseUrl\":\"" + site.base() + track + "\"}]"), "text/html");
  });
  testsupport::TempDir vault;
  auto ok = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // Exactly one page request and one captions request; a further request to either path would show
  // as a third entry.
  ASSERT_EQ(names.size(), 2u);
  // The sets must be equal, so an extra header such as a cookie or an accepted language fails the
  // test just as a missing one does.
  for (const auto& seen : names) EXPECT_EQ(seen, (std::set<std::string>{"Host", "User-Agent"}));

  const std::pair<std::string, std::string> over_size[] = {
      {"https://youtu.be/HugePage1", "This video page is larger than 32 MiB and was not imported."},
      {"https://youtu.be/HugeCaps1", "The captions of this video are larger than 32 MiB and were not imported."},
  };
  // A second folder is needed because the first now holds the note of the successful import and
  // could not be checked for emptiness.
  testsupport::TempDir empty;
  for (const auto& [link, error] : over_size) {
    auto r = yt::import_youtube_to_vault(empty.path().string(), link, site.settings(), machine.tools);
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_EQ(r.error(), error) << link;
  }
  EXPECT_TRUE(fs::is_empty(empty.path()));
}
