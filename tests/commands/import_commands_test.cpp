// The link-import commands through the dispatcher, as the Upload screen's address field calls them.
#include "commands/command_call.h"
#include "imports/import_fakes.h"
#include "indexer/queue/worker.h"
#include "indexer/text_embedding/embedder.h"
#include "support/test_models.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::AppFixture;
using testsupport::call;

// The URL is quoted as JSON, so quotes or backslashes in it cannot break the arguments.
std::string url_args(const std::string& url) { return R"({"url":)" + util::json_quote(url) + "}"; }

// Gives file names without folders, in the order the indexer reports them, so tests can compare
// the whole queue.
std::vector<std::string> queued_names(AppFixture& fx) {
  std::vector<std::string> out;
  for (const auto& p : fx.state().indexer->queued_paths()) out.push_back(p.filename().string());
  return out;
}

}  // namespace

TEST(ImportCommands, NoVaultFolderFailsBeforeAnyNetwork) {
  AppFixture fx;
  testsupport::FakeVideoSite site;
  fx.app.imports = site.settings();
  // The null entry means the setting was never stored, the empty text that it was stored blank.
  // Null has to come first because nothing removes the setting again between rounds.
  for (const char* vault : std::initializer_list<const char*>{nullptr, ""}) {
    if (vault) {
      ASSERT_TRUE(fx.state().db()->set_setting("vault_root", vault).ok());
    }
    for (const char* command : {"import_web_url", "import_youtube_url"}) {
      // Both commands get both kinds of link, so neither can reach the network before the vault
      // check, whichever import the link would have led to. The record of the fake site, empty at
      // the end, confirms it for all eight calls.
      for (const std::string& url : {site.base() + "/page", std::string("https://youtu.be/AbCdEf12345")}) {
        EXPECT_EQ(call(fx, command, url_args(url)), "err:Choose a vault folder first") << command << " " << url;
      }
    }
  }
  EXPECT_TRUE(site.server().seen().empty());
  EXPECT_TRUE(queued_names(fx).empty());
}

TEST(ImportCommands, PageIsImportedQueuedAndFoundByKeyword) {
  AppFixture fx;
  testsupport::sign_in(fx, "u1");
  testsupport::install_tiny_model();
  // Standard error is captured while the model loads, which keeps its output out of the test log.
  // The capture has to be ended before another can begin.
  testing::internal::CaptureStderr();
  ASSERT_NE(fx.state().indexer->embedder()->try_init(), nullptr);
  testing::internal::GetCapturedStderr();

  const fs::path vault = fx.home() / "Vault";
  ASSERT_TRUE(fx.state().db()->set_setting("vault_root", vault.string()).ok());
  testsupport::FakeVideoSite site;
  fx.app.imports = site.settings();
  site.server().server().Get("/article", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Rare Birds</title><p>The quetzal nests in cloud forests.</p>", "text/html");
  });
  // The spaces around the address are trimmed before the fetch. The page title is used as it
  // stands in the answer, while the file name has a hyphen for the space: Rare-Birds.md.
  EXPECT_EQ(call(fx, "import_web_url", url_args(" " + site.base() + "/article ")),
            "ok:\"Imported “Rare Birds” as markdown. Page fetched once; search stays offline.\"");
  ASSERT_EQ(queued_names(fx), std::vector<std::string>{"Rare-Birds.md"});
  // The file is indexed by a direct call, so the search below does not have to wait for a
  // background worker.
  ASSERT_TRUE(fx.state().indexer->index_file(vault / "Rare-Birds.md").ok());
  const std::string hits = call(fx, "search_vault", R"({"query":"quetzal","mode":"keyword","topK":5})");
  EXPECT_NE(hits.find("Rare-Birds.md"), std::string::npos) << hits;
}

// Another account signs in while the page is fetched: the page lands in the vault of the account the import
// began for and is queued for no one, so it never reaches the other account's database.
TEST(ImportCommands, ASignInDuringAnImportQueuesNothingForTheOtherAccount) {
  AppFixture fx;
  testsupport::sign_in(fx, "u1");
  const fs::path vault = fx.home() / "Vault";
  ASSERT_TRUE(fx.state().db()->set_setting("vault_root", vault.string()).ok());
  testsupport::FakeVideoSite site;
  fx.app.imports = site.settings();
  site.server().server().Get("/article", [&](const httplib::Request&, httplib::Response& res) {
    // Signing in inside the handler puts the switch at a fixed point, after the request has
    // arrived and before the page is returned, so the test needs no timing.
    testsupport::sign_in(fx, "u2");
    res.set_content("<title>Rare Birds</title><p>The quetzal nests in cloud forests.</p>", "text/html");
  });
  EXPECT_EQ(call(fx, "import_web_url", url_args(site.base() + "/article")).rfind("ok:", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(vault / "Rare-Birds.md"));
  EXPECT_TRUE(queued_names(fx).empty());
  // No vault root is set in the second account's database. This shows that the switch took place
  // and that the import did not write its setting there.
  EXPECT_FALSE(fx.state().db()->vault_root());
}

TEST(ImportCommands, VideoLinksGoToTheVideoImport) {
  AppFixture fx;
  const fs::path vault = fx.home() / "Vault";
  ASSERT_TRUE(fx.state().db()->set_setting("vault_root", vault.string()).ok());
  testsupport::FakeVideoSite site;
  fx.app.imports = site.settings();
  // The watch page names the caption address on the same fake site, so the import has to read the
  // page first and then follow that address.
  site.page("AbCdEf12345", testsupport::watch_page("Talk", "[{\"baseUrl\":\"" + site.base() + "/api/timedtext\"}]"));
  site.captions("/api/timedtext", "<text>hello from the talk</text>");
  // The general command recognises a video link and gives the same answer as the video command
  // below.
  EXPECT_EQ(call(fx, "import_web_url", url_args("https://youtu.be/AbCdEf12345")),
            "ok:\"Imported “Talk” from captions. Search stays offline.\"");
  EXPECT_EQ(call(fx, "import_youtube_url", url_args("https://youtu.be/AbCdEf12345")),
            "ok:\"Imported “Talk” from captions. Search stays offline.\"");
  // Importing the same video twice keeps both notes: the second gets "-2" instead of replacing the
  // first.
  EXPECT_EQ(queued_names(fx), (std::vector<std::string>{"Talk [AbCdEf12345].md", "Talk [AbCdEf12345]-2.md"}));
  // The video command does not fall back to a page import for other links, and the general one
  // turns down schemes other than http and https.
  EXPECT_EQ(call(fx, "import_youtube_url", url_args("https://example.com/page")), "err:Not a valid YouTube URL");
  EXPECT_EQ(call(fx, "import_web_url", url_args("ftp://example.com/")), "err:Enter an http or https URL");
}
