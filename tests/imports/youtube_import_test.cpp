// The video import: recognising links, reading titles and captions, safe names, and the import itself
// against a fake watch page and a fake yt-dlp.
#include "imports/heap_peak.h"
#include "imports/import_fakes.h"
#include "imports/import_policy.h"
#include "imports/youtube.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/text.h"
#include "support/temp_dir.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <set>

namespace fs = std::filesystem;
namespace yt = imports::youtube;
using testsupport::read_file;
using testsupport::write_file;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kId = "AbCdEf12345";
const std::string kLink = std::string("https://www.youtube.com/watch?v=") + kId;
const std::string kXml = "<transcript><text start=\"0\"> a </text><text start=\"1\">b\nc</text></transcript>";

}  // namespace

TEST(YoutubeLinks, VideoIds) {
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

TEST(YoutubeText, TitlesAndCaptions) {
  EXPECT_EQ(yt::page_title("<title> Tom &amp; Jerry - YouTube - YouTube </title>", kId), "Tom & Jerry");
  EXPECT_EQ(yt::page_title("<title>A &amp;#39; B - YouTube</title>", kId), "A &#39; B");
  EXPECT_EQ(yt::page_title("<html>no title</html>", kId), std::string("YouTube ") + kId);
  // A page that is nearly all title: the title is cut, after decoding, to what a heading and a name can carry.
  std::string giant = "<title>";
  while (giant.size() < (30u << 20)) giant += "x&amp;";
  giant += " - YouTube</title>";
  testsupport::heap::reset_peak();
  const std::string cut = yt::page_title(giant, kId);
  EXPECT_EQ(cut.size(), yt::kMaxTitleChars);
  EXPECT_EQ(cut.substr(0, 4), "x&x&");
  EXPECT_LE(testsupport::heap::peak_growth(), 3 * giant.size());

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

TEST(YoutubeNames, TitlesGiveSafeIndexableNames) {
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE6\xBC\xA2";  // 漢
    return s;
  }();
  const std::string emoji = [] {
    std::string s;
    for (int i = 0; i < 90; ++i) s += "\xF0\x9F\x8E\xAC";  // clapper board
    return s;
  }();
  const std::string titles[] = {"%(id)s", ".NET 8", "clip.f22.mp4.x", cjk, emoji, "AC/DC: Live?", "...", "a\nb",
                                "Invoice \xE2\x80\xAE" "4pm.exe \xF0\x9F\x8E\xAC", "c1\xC2\x9B" "x\xE2\x81\xA6" "y"};
  testsupport::TempDir vault;
  for (const std::string& title : titles) {
    const std::string base = yt::base_name(title, kId);
    for (const std::string& name : {base + ".mp4", base + "-" + std::string(36, 'u') + ".mp4", base + ".md"}) {
      const fs::path path = vault.path() / name;
      EXPECT_LE(name.size() + std::string(".captions.txt").size() - 4, 255u) << title;
      EXPECT_FALSE(indexer::processed::should_skip_path(path)) << title << " -> " << name;
      EXPECT_TRUE(indexer::parsers::text::is_indexable_path(path)) << name;
      EXPECT_FALSE(indexer::processed::is_ytdlp_format_file(path)) << name;
    }
    EXPECT_NE(base[0], '.') << title;
    EXPECT_EQ(base, util::without_control_and_format(base)) << title;
    EXPECT_TRUE(std::ofstream(vault.path() / (base + ".mp4")).good()) << title;  // the system takes the name
    EXPECT_NE(base.find(std::string(" [") + kId + "]"), std::string::npos);
  }
  EXPECT_EQ(yt::base_name("%(id)s", kId), std::string("%(id)s [") + kId + "]");  // kept as text, never a template
  EXPECT_EQ(yt::sanitize_filename("AC/DC: Live?"), "AC-DC- Live-");
  EXPECT_EQ(yt::base_name("Invoice \xE2\x80\xAE" "4pm.exe \xF0\x9F\x8E\xAC", kId),
            std::string("Invoice 4pm.exe \xF0\x9F\x8E\xAC [") + kId + "]");
  EXPECT_EQ(yt::sanitize_filename("  "), "youtube-import");
}

TEST(YoutubeFiles, UniquePathsPickingAndFragmentCleanup) {
  testsupport::TempDir dir;
  EXPECT_EQ(yt::unique_path(dir.path(), "T [x].mp4"), dir / "T [x].mp4");
  write_file(dir / "T [x].mp4", "1");
  EXPECT_EQ(yt::unique_path(dir.path(), "T [x].mp4"), dir / "T [x]-2.mp4");
  write_file(dir / "T [x]-2.mp4", "2");
  EXPECT_EQ(yt::unique_path(dir.path(), "T [x].mp4"), dir / "T [x]-3.mp4");

  testsupport::TempDir work;
  write_file(work / "video.webm", "w");
  write_file(work / "video.mp4", "m");
  write_file(work / "video.f137.mp4", "f");
  write_file(work / "other.mp4", "o");
  EXPECT_EQ(yt::pick_merged_file(yt::list_download_files(work.path()), "video"), work / "video.mp4");
  EXPECT_EQ(yt::pick_merged_file({work / "video.f137.mp4", work / "other.mp4"}, "video"), std::nullopt);

  testsupport::TempDir vault;
  write_file(vault / "Talk [x1y2z3].f137.mp4", "fragment");
  write_file(vault / "Talk [x1y2z3].mp4", "video");
  write_file(vault / "Other [zzzzzz].f140.m4a", "other video's fragment");
  write_file(vault / "sub" / "Talk [x1y2z3].f140.m4a", "in a subfolder");
  yt::cleanup_ytdlp_fragments(vault.path(), "x1y2z3", vault / "Talk [x1y2z3].mp4");
  EXPECT_EQ(names_in(vault.path()), (std::vector<std::string>{"Other [zzzzzz].f140.m4a", "Talk [x1y2z3].mp4", "sub"}));
  // The file being returned survives even when it reads as a fragment.
  write_file(vault / "Keep [x1y2z3].f22.mp4", "kept");
  yt::cleanup_ytdlp_fragments(vault.path(), "x1y2z3", vault / "Keep [x1y2z3].f22.mp4");
  EXPECT_TRUE(fs::exists(vault / "Keep [x1y2z3].f22.mp4"));
}

TEST(YoutubeImport, CaptionsDocumentWhenVideoToolsAreMissing) {
  testsupport::MediaMachine machine;
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Tom &amp; Jerry", "[{\"name\":\"x\"},{\"baseUrl\":\"" + site.base() +
                                                                "/api/timedtext?v=1\\u0026lang=en\"}]"));
  site.captions("/api/timedtext", kXml);
  testsupport::TempDir vault;
  auto first = yt::import_youtube_to_vault((vault / "new").string(), "  " + kLink, site.settings(), machine.tools);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->title, "Tom & Jerry");
  EXPECT_EQ(first->message, "Imported “Tom & Jerry” from captions. Search stays offline.");
  EXPECT_EQ(first->path, vault / "new" / (std::string("Tom & Jerry [") + kId + "].md"));
  EXPECT_EQ(read_file(first->path),
            "# Tom & Jerry\n\nSource: " + site.base() + "/watch?v=" + kId +
                "\nImported: captions (network once) → stored locally for offline search.\n\n## What was said\n\n"
                "- Caption words: 3\n- Characters: 5\n\na b c\n\n## Notes\n\nCaptions only. Install Video & audio in "
                "Features, then import again for a full local transcript and visual journal.\n");
  auto second = yt::import_youtube_to_vault((vault / "new").string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->path.filename(), std::string("Tom & Jerry [") + kId + "]-2.md");
  const auto seen = site.server().seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].path, "/api/timedtext");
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

TEST(YoutubeImport, DownloadScenariosThroughFakeYtDlp) {
  struct Case {
    const char* scenario;
    std::string kept;  // content of the video in the vault; empty: captions document instead
  };
  const Case cases[] = {{"merged", "mp4"}, {"fragments", "merged"}, {"other", "o"},
                       {"unindexable", ""}, {"nothing", ""}, {"fail", ""}};
  for (const Case& c : cases) {
    testsupport::VideoMachine machine(c.scenario);
    testsupport::FakeVideoSite site;
    site.page(kId, testsupport::watch_page("%(id)s talk", "[{\"baseUrl\":\"" + site.base() + "/api/timedtext\"}]"));
    site.captions("/api/timedtext", kXml);
    testsupport::TempDir vault;
    write_file(vault / (std::string("old [") + kId + "].f137.mp4"), "leftover fragment");
    auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
    ASSERT_TRUE(r.ok()) << c.scenario << ": " << r.error();

    const auto args = lines_of(read_file(machine.args()));
    ASSERT_GE(args.size(), 11u) << c.scenario;
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
              (std::vector<std::string>{"--no-playlist", "--no-mtime", "--no-part", "-f",
                                        "b[height<=720][ext=mp4]/b[ext=mp4]/b[height<=720]/bv*[height<=720]+ba/best",
                                        "--merge-output-format", "mp4", "-o"}));
    const fs::path out_template = args[8];
    EXPECT_EQ(out_template.filename(), "video.%(ext)s") << "the title never reaches the template";
    EXPECT_EQ(args[9], site.base() + "/watch?v=" + kId);
    EXPECT_EQ(args[10], "--ffmpeg-location");
    EXPECT_FALSE(fs::exists(out_template.parent_path())) << "work folder removed: " << c.scenario;

    if (c.kept.empty()) {
      EXPECT_EQ(r->path.extension(), ".md") << c.scenario;
      for (const auto& e : fs::directory_iterator(vault.path()))
        EXPECT_NE(e.path().extension(), ".xyz") << "no unindexable copy stays behind";
      EXPECT_NE(read_file(r->path).find("Video download did not work for this link, so captions were saved instead."),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(r->path.parent_path(), vault.path());
    EXPECT_EQ(read_file(r->path), c.kept) << c.scenario;
    EXPECT_EQ(r->path.stem(), std::string("%(id)s talk [") + kId + "]");
    EXPECT_EQ(read_file(indexer::processed::captions_sidecar_path(r->path)), "a b c");
    EXPECT_EQ(r->message, "Imported “%(id)s talk”. Processing now: speech, captions, and on-screen text. This can take a minute.");
    EXPECT_FALSE(fs::exists(vault / (std::string("old [") + kId + "].f137.mp4"))) << "fragment cleaned up";
  }
}

// With the video tools ready but no yt-dlp anywhere, the note and the error say what is missing, not that the
// link failed.
TEST(YoutubeImport, MissingDownloadHelperIsNamed) {
  testsupport::VideoMachine machine("merged");
  fs::remove(machine.bin() / "yt-dlp");
  testsupport::TempDir vault;
  {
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
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Talk"));
  auto none = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("No captions for this video. Video downloads also need yt-dlp", 0), 0u) << none.error();
}

TEST(YoutubeImport, SecondDownloadIsNumberedAndWithoutCaptionsNoSideFile) {
  testsupport::VideoMachine machine("merged");
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Talk"));
  testsupport::TempDir vault;
  auto first = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  auto second = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(second->path.filename(), std::string("Talk [") + kId + "]-2.mp4");
  EXPECT_EQ(second->message, "Imported “Talk”. Processing now: speech and on-screen text. This can take a minute.");
  EXPECT_EQ(names_in(vault.path()),
            (std::vector<std::string>{std::string("Talk [") + kId + "]-2.mp4", std::string("Talk [") + kId + "].mp4"}));
}

TEST(YoutubeImport, FailuresBeforeAnythingIsWritten) {
  testsupport::MediaMachine machine;
  testsupport::TempDir vault;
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
  EXPECT_TRUE(fs::is_empty(vault.path()));
}

TEST(YoutubeImport, AMissingVideoIsSaidAsSuchBeforeItsPageIsRead) {
  testsupport::MediaMachine machine;
  testsupport::FakeVideoSite site;
  int status = 404;
  site.server().server().Get("/watch", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("<title>Not here - YouTube</title>", "text/html");  // no caption data, as error pages have
  });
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
  std::vector<std::set<std::string>> names;
  const std::string huge(33u << 20, 'x');
  site.server().server().Get(R"(/(watch|api/timedtext))", [&](const httplib::Request& req, httplib::Response& res) {
    std::set<std::string> seen;
    for (const auto& [name, value] : req.headers) {
      if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) seen.insert(name);  // the server's own
    }
    names.push_back(seen);
    if (req.path == "/api/timedtext") return res.set_content(req.has_param("big") ? huge : kXml, "text/xml");
    if (req.get_param_value("v") == "HugePage1") return res.set_content(huge, "text/html");
    const std::string track = req.get_param_value("v") == kId ? "/api/timedtext?v=1" : "/api/timedtext?big=1";
    res.set_content(testsupport::watch_page("Talk", "[{\"baseUrl\":\"" + site.base() + track + "\"}]"), "text/html");
  });
  testsupport::TempDir vault;
  auto ok = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(names.size(), 2u);
  for (const auto& seen : names) EXPECT_EQ(seen, (std::set<std::string>{"Host", "User-Agent"}));

  const std::pair<std::string, std::string> over_size[] = {
      {"https://youtu.be/HugePage1", "This video page is larger than 32 MiB and was not imported."},
      {"https://youtu.be/HugeCaps1", "The captions of this video are larger than 32 MiB and were not imported."},
  };
  testsupport::TempDir empty;
  for (const auto& [link, error] : over_size) {
    auto r = yt::import_youtube_to_vault(empty.path().string(), link, site.settings(), machine.tools);
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_EQ(r.error(), error) << link;
  }
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(YoutubeFiles, WorkFoldersLeftByAnEndedProcessGoUnlessADownloadHoldsThem) {
  testsupport::TempDir temp;
  auto folder = [&](const std::string& name, int days_old = 0) {
    write_file(temp / name / "video.mp4", "partial");
    fs::last_write_time(temp / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
    return temp / name;
  };
  auto hold = [](const fs::path& f) {  // a download still running in it
    util::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  const std::string same = std::string("lirvex-yt-") + kId;
  folder(same + "-a1b2c3");
  const auto running = hold(folder(same + "-r1r2r3"));
  folder("lirvex-yt-Other-id-x1y2z3");         // another video, fresh
  folder("lirvex-yt-Old12345-o1o2o3", 2);      // another video, two days old
  const auto old_running = hold(folder("lirvex-yt-Old67890-p1p2p3", 2));
  folder(std::string("other-") + kId + "-a1b2c3", 2);
  write_file(temp / "target" / "keep.txt", "not ours");
  fs::create_directory_symlink(temp / "target", temp / (same + "-l1l2l3"));

  yt::remove_stale_work_folders(temp.path());
  EXPECT_EQ(names_in(temp.path()),
            (std::vector<std::string>{"lirvex-yt-AbCdEf12345-l1l2l3", "lirvex-yt-AbCdEf12345-r1r2r3",
                                      "lirvex-yt-Old67890-p1p2p3", std::string("other-") + kId + "-a1b2c3", "target"}));
  EXPECT_TRUE(fs::exists(temp / "target" / "keep.txt"));
}

TEST(YoutubeImport, ADownloadFirstClearsWhatAnInterruptedOneOfTheVideoLeft) {
  testsupport::VideoMachine machine("merged");
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Talk"));
  // A temporary folder of its own: a download of the same video in a test running beside this one would
  // otherwise be the one removing the folder, and might not be done when this test looks.
  testsupport::TempDir temp;
  testsupport::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
  const fs::path left = fs::temp_directory_path() / (std::string("lirvex-yt-") + kId + "-z9z9z9");
  write_file(left / "video.f137.mp4", "partial");
  testsupport::TempDir vault;
  auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(left));
}
