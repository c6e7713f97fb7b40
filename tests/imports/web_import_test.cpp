// The web page import: text extraction rules, names, and the import against fake pages on 127.0.0.1.
#include "imports/import_policy.h"
#include "imports/url_import.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace web = imports::url_import;
using testsupport::read_file;

namespace {

constexpr const char* kSite = "https://lirvex.app";

// A fake page server that the import policy lets through while it lives.
struct AllowedServer {
  testsupport::FakeServer server;
  AllowedServer() { imports::import_policy::allow_for_tests(server.base().substr(7)); }
  ~AllowedServer() { imports::import_policy::allow_for_tests(std::nullopt); }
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
  EXPECT_EQ(web::extract_title("<TITLE lang=en>\n Tom &amp;\n  Jerry </TITLE>"), "Tom & Jerry");
  EXPECT_EQ(web::extract_title("<title>   </title>"), std::nullopt);
  EXPECT_EQ(web::extract_title("<h1>none</h1>"), std::nullopt);
  EXPECT_EQ(web::decode_entities("&amp;lt; &apos;&#39;&quot;&gt;"), "&lt; ''\">");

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
  auto first = web::import_url_to_vault((vault / "v").string(), "  " + url + " ", kSite);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->title, "Tom & Jerry");
  EXPECT_EQ(first->path, vault / "v" / "Tom-Jerry.md");
  EXPECT_EQ(read_file(first->path), "# Tom & Jerry\n\nSource: " + url +
                                        "\nImported: web page (network once) → stored locally for offline search.\n\n"
                                        "## Content\n\nTom & Jerry    Cat and mouse.\n");  // the title element is text too
  auto second = web::import_url_to_vault((vault / "v").string(), url, kSite);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->path.filename(), "Tom-Jerry-1.md");
}

TEST(WebImport, AnswersOtherThanHtml) {
  AllowedServer s;
  s.page("/plain", "  <b>kept</b> as is \n", "text/plain; charset=utf-8");
  s.page("/latin", "<title>Caf\xE9</title><p>cr\xE8me</p>", "text/html; charset=ISO-8859-1");
  s.page("/pdf", "%PDF-1.7 ...", "application/pdf");
  s.page("/sniffed", std::string("PK\x03\x04zip", 7), "text/html");
  s.page("/image", "GIF89a", "image/gif");
  s.page("/missing", "gone", "text/html", 404);
  s.page("/blank", " \n\t ", "text/html");
  s.page("/chrome", "<script>x()</script><nav>n</nav><footer>f</footer>", "text/html");
  s.page("/huge", std::string(web::kMaxPageBytes + 1, 'a'), "text/html");
  testsupport::TempDir vault;
  auto plain = web::import_url_to_vault(vault.path().string(), s.server.base() + "/plain", kSite);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->title, "127.0.0.1");
  EXPECT_EQ(plain->path.filename(), "127-0-0-1.md");
  EXPECT_NE(read_file(plain->path).find("## Content\n\n<b>kept</b> as is\n"), std::string::npos);
  auto latin = web::import_url_to_vault(vault.path().string(), s.server.base() + "/latin", kSite);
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
      {"/huge", "page too large"},
  };
  testsupport::TempDir empty;
  for (const auto& [path, error] : failures) {
    auto r = web::import_url_to_vault(empty.path().string(), s.server.base() + path, kSite);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), error) << path;
  }
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(WebImport, RequestHeadersAndCredentialsKeptOutOfTheNote) {
  AllowedServer s;
  std::string agent, accept, authorization;
  s.server.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    accept = req.get_header_value("Accept");
    authorization = req.get_header_value("Authorization");
    res.set_content("<p>text</p>", "text/html");
  });
  testsupport::TempDir vault;
  const std::string host = s.server.base().substr(7);
  auto r = web::import_url_to_vault(vault.path().string(), "http://me:secret@" + host + "/p", kSite);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(agent, "LirvexVaultBot/1.0 (+https://lirvex.app)");
  EXPECT_EQ(accept, "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.8");
  const std::string note = read_file(r->path);
  EXPECT_NE(note.find("Source: http://" + host + "/p\n"), std::string::npos);
  EXPECT_EQ(note.find("secret"), std::string::npos);
  EXPECT_EQ(imports::import_policy::without_credentials("https://a:b@h.example/x?u=c@d"), "https://h.example/x?u=c@d");
}

TEST(WebImport, HostileAddressesNeverReachAnything) {
  AllowedServer pub;            // stands for a public page
  testsupport::FakeServer trap;  // a service on this computer that must never be reached
  trap.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    trap.record(req);
    res.set_content("<p>secret</p>", "text/html");
  });
  const std::string port = trap.base().substr(trap.base().rfind(':') + 1);
  pub.server.server().Get("/to-local", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(trap.base() + "/admin");
  });
  const std::string local = "Local URLs cannot be imported";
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
    auto r = web::import_url_to_vault(vault.path().string(), url, kSite);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), error) << url;
  }
  EXPECT_TRUE(trap.seen().empty());
  EXPECT_TRUE(fs::is_empty(vault.path()));
}
