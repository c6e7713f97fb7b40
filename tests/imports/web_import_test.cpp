// The web page import: text extraction rules, names, and the import against fake pages on 127.0.0.1.
#include "imports/heap_peak.h"
#include "imports/import_fakes.h"
#include "imports/import_policy.h"
#include "imports/raw_server.h"
#include "imports/url_import.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;
namespace web = imports::url_import;
using testsupport::read_file;

namespace {

// Runs the page import end to end against servers on loopback, and tries its text helpers directly
// on literal strings. The import tests register pages first, then call import_url_to_vault with a
// temporary vault and settings that let the server's address through. They compare the returned
// title, path or error, and read the written note back from disk. Refusals are compared by their
// exact wording, and several tests also require the vault to stay empty, so a refused page may not
// leave a file behind.
constexpr const char* kSite = "https://lirvex.app";

// A fake page server, and the settings under which the import policy lets it through.
struct AllowedServer {
  testsupport::FakeServer server;
  // Builds the settings from this server's own address, so a second server in the same test, such
  // as the trap below, is not let through by them.
  imports::Settings settings() const { return testsupport::settings_reaching(server.base()); }
  // The handler runs later, when the import asks for the page, so body, type and status are
  // captured by value. It also captures this, so the AllowedServer has to stay where it is while
  // the server runs.
  void page(const std::string& path, std::string body, std::string type, int status = 200) {
    server.server().Get(path, [this, body, type, status](const httplib::Request& req, httplib::Response& res) {
      server.record(req);
      res.status = status;
      res.set_content(body, type);
    });
  }
};

}  // namespace

TEST(WebText, HtmlToText) {
  // Closing a paragraph and br break the line, and a run of breaks shrinks to one blank line:
  // three br give "a\n\nb". A heading only gains "# " and its two tags leave two spaces. Script,
  // style, nav, header, footer and aside go with their contents, in either letter case. Entities
  // are decoded once, so &amp;lt; ends as &lt; and cannot turn into a tag; &mdash; and &#8217;
  // stay as written. Spaces inside a line are kept, those at its ends are not.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      {"a<br><br><br>b", "a\n\nb"},
      {"<h1>Title</h1><p>Para</p>", "# Title  Para"},
      {"<script>var x = '<p>';</script><nav>menu</nav><header>h</header><p>Body</p><footer>f</footer><aside>s</aside>",
       "Body"},
      {"<STYLE>p{}</STYLE><UL><LI>one</LI><LI>two</LI></UL>", "one\ntwo"},
      {"x&amp;lt;b&amp;gt;y", "x&lt;b&gt;y"},
      {"two&nbsp;words &mdash; &#8217;", "two words &mdash; &#8217;"},
      {"  <p>  spaced   out  </p>\r\n", "spaced   out"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(web::html_to_text(html), text) << html;
}

TEST(WebText, TitlesEntitiesAndFileNames) {
  // Attributes and letter case of the tag do not matter, and line breaks inside the title fold
  // into single spaces. A title of blanks counts as no title, the same as a page without the
  // element.
  EXPECT_EQ(web::extract_title("<TITLE lang=en>\n Tom &amp;\n  Jerry </TITLE>"), "Tom & Jerry");
  EXPECT_EQ(web::extract_title("<title>   </title>"), std::nullopt);
  EXPECT_EQ(web::extract_title("<h1>none</h1>"), std::nullopt);
  // One pass only: the & that comes out of &amp; is not joined with the "lt;" after it to make a
  // second entity.
  EXPECT_EQ(web::decode_entities("&amp;lt; &apos;&#39;&quot;&gt;"), "&lt; ''\">");

  // Punctuation and blanks fold into one hyphen and are dropped at the ends, so ".hidden" cannot
  // make a hidden file. Twelve one-letter words are cut to ten, and ninety characters to eighty.
  // The Cyrillic title leaves nothing usable and gets the fixed name.
  const std::pair<std::string, std::string> names[] = {
      {"Hello, World! (2024)", "Hello-World-2024"},
      {"Tom & Jerry", "Tom-Jerry"},
      {"a b c d e f g h i j k l", "a-b-c-d-e-f-g-h-i-j"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "imported-page"},
      {std::string(90, 'x'), std::string(80, 'x')},
      {".hidden", "hidden"},
  };
  for (const auto& [title, stem] : names) EXPECT_EQ(web::sanitize_filename(title), stem) << title;
}

TEST(WebImport, PageBecomesMarkdownAndAgainGetsANumber) {
  AllowedServer s;
  s.page("/tj", "<html><head><title>Tom &amp; Jerry</title></head><body><p>Cat and mouse.</p></body></html>",
         "text/html; charset=utf-8");
  testsupport::TempDir vault;
  const std::string url = s.server.base() + "/tj";
  // The folder "v" does not exist yet, so the import has to create it. The blanks around the
  // address must be trimmed before use, since the Source line below expects it without them.
  auto first = web::import_url_to_vault((vault / "v").string(), "  " + url + " ", kSite, s.settings());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->title, "Tom & Jerry");
  EXPECT_EQ(first->path, vault / "v" / "Tom-Jerry.md");
  // The whole note is compared, so any change to its layout shows here. The four spaces after
  // "Jerry" match the four tags between the title text and the paragraph.
  EXPECT_EQ(read_file(first->path), "# Tom & Jerry\n\nSource: " + url +
                                        "\nImported: web page (network once) → stored locally for offline search.\n\n"
                                        "## Content\n\nTom & Jerry    Cat and mouse.\n");  // the title element is text too
  // Importing the same address again must not overwrite the first note: the name is taken, so the
  // new one gets "-1" before its extension.
  auto second = web::import_url_to_vault((vault / "v").string(), url, kSite, s.settings());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->path.filename(), "Tom-Jerry-1.md");
}

TEST(WebImport, AnswersOtherThanHtml) {
  AllowedServer s;
  s.page("/plain", "  <b>kept</b> as is \n", "text/plain; charset=utf-8");
  // In ISO-8859-1 each accented letter is one byte, E9 and E8, which is not valid UTF-8. The
  // declared charset has to be used to convert them, giving C3 A9 and C3 A8 in the note.
  s.page("/latin", "<title>Caf\xE9</title><p>cr\xE8me</p>", "text/html; charset=ISO-8859-1");
  s.page("/pdf", "%PDF-1.7 ...", "application/pdf");
  // Declared as HTML, but the body opens with the zip signature, so the bytes overrule the type.
  s.page("/sniffed", std::string("PK\x03\x04zip", 7), "text/html");
  s.page("/image", "GIF89a", "image/gif");
  s.page("/missing", "gone", "text/html", 404);
  s.page("/blank", " \n\t ", "text/html");
  s.page("/chrome", "<script>x()</script><nav>n</nav><footer>f</footer>", "text/html");
  // One byte over the limit, the smallest body that must be refused for its size.
  s.page("/huge", std::string(web::kMaxPageBytes + 1, 'a'), "text/html");
  testsupport::TempDir vault;
  auto plain = web::import_url_to_vault(vault.path().string(), s.server.base() + "/plain", kSite, s.settings());
  ASSERT_TRUE(plain.ok()) << plain.error();
  // Without a title the host stands in for it, with the port left out, and the file name then
  // turns its dots into hyphens.
  EXPECT_EQ(plain->title, "127.0.0.1");
  EXPECT_EQ(plain->path.filename(), "127-0-0-1.md");
  // Plain text is not run through the HTML rules: the b tags stay, and only the blanks around the
  // text are trimmed.
  EXPECT_NE(read_file(plain->path).find("## Content\n\n<b>kept</b> as is\n"), std::string::npos);
  auto latin = web::import_url_to_vault(vault.path().string(), s.server.base() + "/latin", kSite, s.settings());
  ASSERT_TRUE(latin.ok()) << latin.error();
  EXPECT_EQ(latin->title, "Caf\xC3\xA9");
  EXPECT_NE(read_file(latin->path).find("cr\xC3\xA8me"), std::string::npos);

  const std::pair<const char*, std::string> failures[] = {
      {"/pdf", web::kNotAPage},
      {"/sniffed", web::kNotAPage},
      {"/image", web::kNotAPage},
      {"/missing", "Could not fetch URL (404 Not Found)"},
      {"/blank", "No readable text found at this URL"},
      {"/chrome", "No readable text found at this URL"},
      {"/huge", "This page is larger than 16 MiB and was not imported."},
  };
  // A second vault, because the first already holds two notes; here a single file would mean that
  // a refused page was written.
  testsupport::TempDir empty;
  for (const auto& [path, error] : failures) {
    auto r = web::import_url_to_vault(empty.path().string(), s.server.base() + path, kSite, s.settings());
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), error) << path;
  }
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(WebImport, RequestHeadersAndCredentialsKeptOutOfTheNote) {
  AllowedServer s;
  std::string agent, accept, authorization;
  std::set<std::string> names;
  s.server.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    accept = req.get_header_value("Accept");
    authorization = req.get_header_value("Authorization");
    for (const auto& [name, value] : req.headers) {
      // httplib adds entries such as REMOTE_ADDR to the request's headers; rfind at position 0
      // tests for the prefix. The set keeps the comparison independent of the order in which
      // headers were sent.
      if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) names.insert(name);  // the server's own
    }
    res.set_content("<p>text</p>", "text/html");
  });
  testsupport::TempDir vault;
  const std::string host = s.server.base().substr(7);
  auto r = web::import_url_to_vault(vault.path().string(), "http://me:secret@" + host + "/p", kSite, s.settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(agent, "LirvexVaultBot/1.0 (+https://lirvex.app)");
  EXPECT_EQ(accept, "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.8");
  // Nothing beyond these (no Accept-Encoding, no cookies); Authorization comes from the link's own "me:secret@".
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Authorization", "Host", "User-Agent"}));
  const std::string note = read_file(r->path);
  EXPECT_NE(note.find("Source: http://" + host + "/p\n"), std::string::npos);
  EXPECT_EQ(note.find("secret"), std::string::npos);
  // Only the part before the host is removed. The "@" in the query belongs to the page's address
  // and has to stay.
  EXPECT_EQ(imports::import_policy::without_credentials("https://a:b@h.example/x?u=c@d"), "https://h.example/x?u=c@d");
}

TEST(WebImport, HostileAddressesNeverReachAnything) {
  AllowedServer pub;            // stands for a public page
  testsupport::FakeServer trap;  // a service on this computer that must never be reached
  // The pattern matches every path, so any GET that gets through is recorded, whichever address
  // form led to it.
  trap.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    trap.record(req);
    res.set_content("<p>secret</p>", "text/html");
  });
  const std::string port = trap.base().substr(trap.base().rfind(':') + 1);
  pub.server.server().Get("/to-local", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(trap.base() + "/admin");
  });
  const std::string local = imports::import_policy::kLocalRefused;
  EXPECT_NE(local.find("Add files"), std::string::npos);  // says what to do instead
  // Most of these are other spellings of this computer: IPv6, the IPv4-mapped form, the wildcard
  // address, a name, a bare number. They have to be judged by the address they lead to, not by
  // their text. The last three fail earlier, on the scheme, which is matched in lower case only.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.2:" + port + "/", local},
      {"http://[::1]:" + port + "/", local},
      {"http://0.0.0.0:" + port + "/", local},
      {"http://169.254.169.254/latest/meta-data/", local},
      {"http://localhost:" + port + "/", local},
      {"http://[::ffff:127.0.0.1]:" + port + "/", local},
      {"http://2130706433:" + port + "/", local},  // 127.0.0.1 written as one number
      {pub.server.base() + "/to-local", local},
      {"file:///etc/passwd", "Enter an http or https URL"},
      {"ftp://127.0.0.1:" + port + "/", "Enter an http or https URL"},
      {"HTTPS://example.com/", "Enter an http or https URL"},
  };
  testsupport::TempDir vault;
  for (const auto& [url, error] : cases) {
    auto r = web::import_url_to_vault(vault.path().string(), url, kSite, pub.settings());
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), error) << url;
  }
  // The right error alone would not prove that nothing was sent first; the empty record does.
  EXPECT_TRUE(trap.seen().empty());
  EXPECT_TRUE(fs::is_empty(vault.path()));
}

TEST(WebImport, OnlyPagesAreTaken) {
  // By declared type; the bytes only refuse what is plainly binary, and say what a file is only when no type is
  // declared.
  std::string utf16;
  // UTF-16LE puts a zero byte after each of these characters, 22 bytes for 11. Without the
  // declared charset such zeros would read as binary.
  for (char c : std::string("<p>wide</p>")) utf16 += {c, '\0'};
  std::string controls;
  // Cycles through the values 0 to 31, so the body consists of control bytes only.
  for (int i = 0; i < 8192; ++i) controls += static_cast<char>(i % 32);
  // The first KiB reads as text, what follows does not.
  const std::string text_first = "<html><p>" + std::string(2048, 'w') + "</p>";
  // The header starts at byte 2061, past the first KiB. The length 16 is given because the literal
  // holds NULs, and "\x7f" stands apart from "ELF" because E is a hex digit and would be read into
  // the escape.
  const std::string elf_after = text_first + std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16);
  // Printable from end to end, so a search for control bytes would let it pass; the signature at
  // the start is what gives it away.
  const std::string pdf_first_text = "%PDF-1.4\n" + std::string(2048, '%') + "\nstream\n";
  struct Case {
    std::string type, body;
    std::optional<std::string> kept;  // text the note holds, or nothing when the answer is refused
  };
  // Type names are compared without regard to case or parameters. Octet-stream is refused even
  // with readable words in it. Form feed and escape are tolerated in text, while byte 1 is not,
  // and neither is a NUL at offset 2013, so looking at the first KiB would not do.
  const Case cases[] = {
      {"text/plain", "BZh is how a bzip2 stream starts", "BZh is how"},
      {"text/plain; charset=utf-8", "%PDF- opens every PDF file", "%PDF- opens"},
      {"text/markdown", "# Notes\n\nmarkdown body", "markdown body"},
      {"application/xhtml+xml", "<html><p>strict</p></html>", "strict"},
      {"TEXT/HTML; Charset=UTF-8", "<p>capitals</p>", "capitals"},
      {"text/html; charset=utf-16le", utf16, "wide"},
      {"text/html", "<p>form\ffeed and \x1b[0m escape</p>", "escape"},
      {"application/octet-stream", "plain words", std::nullopt},
      {"video/mp4", std::string("\0\0\0\x18" "ftypmp42", 12), std::nullopt},
      {"application/json", "{\"a\": 1}", "\"a\": 1"},
      {"text/xml; charset=utf-8", "<note>xml words</note>", "xml words"},
      {"text/csv", "name,count\nfig,3", "fig,3"},
      {"application/rss+xml", "<rss><item>feed item</item></rss>", "feed item"},
      {"text/html", elf_after, std::nullopt},
      {"text/html", pdf_first_text, std::nullopt},
      {"text/plain", "ends in a NUL" + std::string(2000, '.') + std::string(1, '\0'), std::nullopt},
      {"text/html", std::string("PK\x03\x04", 4) + "<p>zip</p>", std::nullopt},
      {"text/html", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0<p>x</p>", 23), std::nullopt},
      {"text/html", controls, std::nullopt},
      {"text/plain", "text first\x01then binary", std::nullopt},
  };
  testsupport::TempDir vault;
  for (const Case& c : cases) {
    // A new server for each case, since they all use the path "/a". The vault is shared, so kept
    // pages without a title compete for one name, and the note has to be found through r->path.
    AllowedServer s;
    s.page("/a", c.body, c.type);
    auto r = web::import_url_to_vault(vault.path().string(), s.server.base() + "/a", kSite, s.settings());
    if (c.kept) {
      ASSERT_TRUE(r.ok()) << c.type << ": " << r.error();
      EXPECT_NE(read_file(r->path).find(*c.kept), std::string::npos) << c.type;
    } else {
      ASSERT_FALSE(r.ok()) << c.type;
      EXPECT_EQ(r.error(), "This link is not a web page. Download the file and use Add files.") << c.type;
    }
  }
}

TEST(WebImport, AnswersWithoutATypeAndBodiesCutShort) {
  // Builds a complete answer without a Content-Type. The length matches the body, so the missing
  // type is the only thing unusual about it.
  auto answer = [](const std::string& head, const std::string& body) {
    return "HTTP/1.1 " + head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string not_a_page = "This link is not a web page. Download the file and use Add files.";
  struct Case {
    std::string raw;
    std::string expected;  // the error, or "" for a page that is kept
  };
  // Without a type the bytes decide: text is kept, known signatures and a NUL are refused. The
  // last two promise 1000 bytes and close after 10 and 4. The 200 is reported as broken off, while
  // for the 404 the status outweighs the missing rest.
  const Case cases[] = {
      {answer("200 OK", "<p>untyped page</p>"), ""},
      {answer("200 OK", "%PDF-1.7\n%more"), not_a_page},
      {answer("200 OK", "BZh91AY&SY"), not_a_page},
      {answer("200 OK", "\x89PNG\r\n\x1a\n"), not_a_page},
      {answer("200 OK", std::string("plain\0text", 10)), not_a_page},
      // Headers came, the body did not come whole: a plain reason under the fetch prefix.
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<p>partial",
       "Could not fetch URL: the site stopped sending"},
      {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\ngone",
       "Could not fetch URL (404 Not Found)"},
  };
  testsupport::TempDir vault;
  for (const Case& c : cases) {
    // The answer is fixed when the server is built, so each case gets its own; its destructor
    // joins the serving thread before the next one starts.
    testsupport::RawServer server(c.raw);
    auto r = web::import_url_to_vault(vault.path().string(), server.base() + "/x", kSite,
                                      testsupport::settings_reaching(server.base()));
    if (c.expected.empty()) {
      ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error();
      EXPECT_NE(read_file(r->path).find("untyped page"), std::string::npos);
    } else {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error(), c.expected) << c.raw;
    }
  }
}

TEST(WebText, PeakMemoryStaysNearThePageSize) {
  // 16 MiB of line feeds: once every line was a string of its own, over thirty times the page.
  const std::string page(web::kMaxPageBytes, '\n');
  // Reset after the page is built, so that the growth measured belongs to the conversion and not
  // to the input.
  testsupport::heap::reset_peak();
  EXPECT_EQ(web::html_to_text(page), "");
  EXPECT_LE(testsupport::heap::peak_growth(), 4 * page.size());

  // A page that is one title of millions of words: once a list of every word, and the whole title came back.
  std::string titled = "<title>";
  while (titled.size() < web::kMaxPageBytes - 16) titled += "a &amp; ";
  // The loop adds 8 bytes at a time and stops within 16 of the limit, so with the 8 of the closing
  // tag the page ends at least one byte below it.
  titled += "</title>";
  testsupport::heap::reset_peak();
  const auto title = web::extract_title(titled);
  ASSERT_TRUE(title.has_value());
  // The decoded text alternates a character and a space. A cut that leaves a space at the end can
  // therefore give a title one character short of the limit.
  EXPECT_GE(title->size(), web::kMaxTitleChars - 1);
  EXPECT_LE(title->size(), web::kMaxTitleChars);
  EXPECT_EQ(title->substr(0, 10), "a & a & a ");
  EXPECT_LE(testsupport::heap::peak_growth(), 4 * titled.size());
}

TEST(WebText, FailedFetchesSayWhyInPlainWords) {
  const std::pair<util::ErrorKind, std::string> cases[] = {
      {util::ErrorKind::timed_out, "Could not fetch URL: the site did not answer in 20 s"},
      {util::ErrorKind::incomplete, "Could not fetch URL: the site stopped sending"},
      {util::ErrorKind::untrusted, "Could not fetch URL: the site's certificate is not valid for this address"},
      {util::ErrorKind::network, "Could not fetch URL: the site could not be reached"},
      {util::ErrorKind::other, "Could not fetch URL: too many redirects (more than 5)"},
  };
  for (const auto& [kind, text] : cases) {
    // The raw words stand for client detail that must not reach the user. Only for the kind
    // "other" is the client's own message shown, after the prefix.
    const util::Error client = util::err(kind == util::ErrorKind::other ? "too many redirects (more than 5)"
                                                                        : "raw client words 99872 bytes",
                                         kind);
    // The limit passed here is the "20 s" in the timed-out text. The kind has to come through
    // unchanged, so that callers can still tell the failures apart.
    const util::Error plain = imports::import_policy::fetch_failure("Could not fetch URL: ", client,
                                                                    std::chrono::seconds(20));
    EXPECT_EQ(plain.message, text);
    EXPECT_EQ(plain.kind, kind);
  }
}
