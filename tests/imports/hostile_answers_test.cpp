// What hostile or broken servers can make of a link import, on the web road and the video road: no control
// character but tab and line feed reaches a note, heading, name or message; answers that are not text are
// refused; a server that does not speak HTTP, or stops inside its header, is said so in plain words.
#include "imports/heap_peak.h"
#include "imports/import_fakes.h"
#include "imports/raw_server.h"
#include "imports/url_import.h"
#include "imports/youtube.h"
#include "imports/youtube_cases.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace web = imports::url_import;
namespace yt = imports::youtube;
using namespace youtube_cases;
using testsupport::read_file;

namespace {

constexpr const char* kSite = "https://lirvex.app";
const std::string kNotAPage = "This link is not a web page. Download the file and use Add files.";

// The first control character other than tab and line feed (C0, DEL, C1), or nothing.
std::optional<size_t> control_at(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return i;
    }
  }
  return std::nullopt;
}

std::string answer(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string all_files_of(const fs::path& folder) {
  std::string all;
  for (const auto& e : fs::directory_iterator(folder)) all += e.path().filename().string() + "\n" + read_file(e.path());
  return all;
}

// An expected error leaves the vault as it was; a note holds `kept` and no control character, and neither do
// the other files, the title or the message. False when there is nothing more to look at.
template <typename Imported>
bool expect_outcome(const char* name, const util::Result<Imported>& r, const fs::path& vault,
                    const std::string& error, const std::string& kept) {
  if (!error.empty()) {
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), error) << name;
    }
    EXPECT_TRUE(fs::is_empty(vault)) << name;
    return false;
  }
  EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
  if (!r.ok()) return false;
  const std::string note = read_file(r->path);
  EXPECT_NE(note.find(kept), std::string::npos) << name << ":\n" << note;
  EXPECT_EQ(control_at(all_files_of(vault)), std::nullopt) << name << ":\n" << note;
  EXPECT_EQ(control_at(r->title), std::nullopt) << name;
  EXPECT_EQ(r->title.find("\xE2\x80\xAE"), std::string::npos) << name;
  return true;
}

}  // namespace

TEST(HostileAnswers, WebPages) {
  std::string latin1_c1 = "<p>caf\xE9 \x85 next \x9B" "csi</p>";
  std::string wide_cjk;  // UTF-16 whose decoded text is half again its size: over the cap once decoded
  while (wide_cjk.size() < 12u << 20) wide_cjk += "\x22\x6F";  // 漢 as UTF-16LE is 0x6F22
  struct Case {
    const char* name;
    std::string raw;
    std::string error;  // empty: imported
    std::string kept;   // text the note holds when imported
  };
  const Case cases[] = {
      {"terminal escapes, DEL and C1",
       answer("text/html", "<title>Es\x1b[1mcape\xC2\x9B</title><p>a\x1b[31mred\x1b[0m b\x7F c \xC2\x85 d\r\n</p>"), "",
       "a[31mred[0m b c  d"},
      {"C1 from a Latin-1 page", answer("text/html; charset=iso-8859-1", latin1_c1), "", "caf\xC3\xA9  next csi"},
      {"controls in a plain text answer", answer("text/plain", "one\x1b[2Jtwo\x7F\tthree\f"), "", "one[2Jtwo\tthree"},
      {"a title that turns the heading around", answer("text/html", "<title>a\xE2\x80\xAE" "b\x1b" "c</title><p>x</p>"),
       "", "# abc\n"},
      {"16 MiB of 0xFF as a page", answer("text/html", std::string(web::kMaxPageBytes - 64, '\xFF')), kNotAPage, ""},
      {"0xFF as plain text", answer("text/plain", std::string(1u << 20, '\xFF')), kNotAPage, ""},
      {"0xFF as utf-32", answer("text/html; charset=utf-32", std::string(1u << 20, '\xFF')), kNotAPage, ""},
      {"over the cap once decoded", answer("text/plain; charset=utf-16le", wide_cjk), web::kPageTooLarge, ""},
      {"a server that is not HTTP", "SSH-2.0-OpenSSH_9.2\r\nhello\r\n",
       "Could not fetch URL: the site's answer could not be read", ""},
      {"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: value\r\n\r\nx",
       "Could not fetch URL: the site's answer could not be read", ""},
      {"a status line that is not one", "HTTP/1.1 2000 Fine\r\nContent-Length: 1\r\n\r\nx",
       "Could not fetch URL: the site's answer could not be read", ""},
      {"cut inside its header", "HTTP/1.1 200 OK\r\n", "Could not fetch URL: the site stopped sending", ""},
      {"cut after a header line", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n",
       "Could not fetch URL: the site stopped sending", ""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir vault;
    testsupport::RawServer server(c.raw);
    auto r = web::import_url_to_vault(vault.path().string(), server.base() + "/x", kSite,
                                      testsupport::settings_reaching(server.base()));
    expect_outcome(c.name, r, vault.path(), c.error, c.kept);
  }
}

TEST(HostileAnswers, VideoPagesAndCaptionTracks) {
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16) + std::string(4096, '\0');
  const std::string not_text = "Could not read this video's captions: the caption track is not text.";
  struct Case {
    const char* name;
    std::string title;
    std::string track;  // the caption track's body
    std::string error;  // empty: a captions document
    std::string kept;   // text the note holds
  };
  const Case cases[] = {
      {"an executable as the caption track", "Clip", elf, not_text, ""},
      {"a NUL inside the captions", "Clip", std::string("<text>hello\0world</text>", 24), not_text, ""},
      {"escapes and DEL in the captions", "Clip", "<text>hello \x1b[1mworld\x7F</text><text>\xC2\x9Bnext</text>", "",
       "hello [1mworld next"},
      {"controls and an override in the title", std::string("nul\0ti\x1btle\xE2\x80\xAE", 13), kXml, "",
       "# nultitle\n"},
  };
  for (const Case& c : cases) {
    testsupport::MediaMachine machine;
    testsupport::FakeVideoSite site;
    site.page(kId, testsupport::watch_page(c.title, "[{\"baseUrl\":\"" + site.base() + "/api/timedtext\"}]"));
    site.captions("/api/timedtext", c.track);
    testsupport::TempDir vault;
    auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
    if (!expect_outcome(c.name, r, vault.path(), c.error, c.kept)) continue;
    EXPECT_EQ(control_at(r->message), std::nullopt) << c.name;
    EXPECT_EQ(r->message.find("\xE2\x80\xAE"), std::string::npos) << c.name;
  }
}

TEST(HostileAnswers, BrokenVideoPagesSayWhatHappened) {
  // Before, a page cut inside its header was read as an empty page, and the user was sent to install tools.
  struct Case {
    const char* name;
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {"cut inside its header", "HTTP/1.1 200 OK\r\n", "Could not fetch the video page: the site stopped sending"},
      {"not HTTP", "220 mail.example ESMTP\r\n", "Could not fetch the video page: the site's answer could not be read"},
      {"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
       "Could not fetch the video page: the site's answer could not be read"},
  };
  for (const Case& c : cases) {
    testsupport::MediaMachine machine;
    testsupport::RawServer server(c.raw);
    imports::Settings settings = testsupport::settings_reaching(server.base());
    settings.video_site.web_origin = server.base();
    testsupport::TempDir vault;
    expect_outcome(c.name, yt::import_youtube_to_vault(vault.path().string(), kLink, settings, machine.tools),
                   vault.path(), c.error, "");
  }
}

TEST(HostileAnswers, ALargePlainCaptionTrackCostsAFewTimesItsSize) {
  // One word per two bytes: counting the words once kept a list of all of them, several times the track.
  std::string track = "<transcript><text>";
  while (track.size() < (32u << 20) - 64) track += "w ";
  track += "</text></transcript>";
  testsupport::MediaMachine machine;
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Long", "[{\"baseUrl\":\"" + site.base() + "/api/timedtext\"}]"));
  site.captions("/api/timedtext", track);
  testsupport::TempDir vault;
  testsupport::heap::reset_peak();
  auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  const size_t peak = testsupport::heap::peak_growth();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(read_file(r->path).find("- Caption words: " + std::to_string((track.size() - 38) / 2) + "\n"),
            std::string::npos);
  EXPECT_LE(peak, 7 * track.size());
}
