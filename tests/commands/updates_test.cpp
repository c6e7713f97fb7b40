/*
 * Exercises the update commands against a local HTTP service: how two version strings compare,
 * what the update check answers, and which packages may reach the program that opens them. The
 * fixture points the application at that service, lets a test choose the manifest reply, and
 * redirects TMPDIR so that leftovers can be counted. Commands are called by name and answer as
 * text starting with "ok:" or "err:", which the tests compare literally or by prefix. The install
 * tests also read the opener's calls and the servers' request logs, which show what was not opened
 * or not fetched.
 */
#include "commands/updater.h"
#include "commands/updates.h"
#include "commands/command_call.h"
#include "commands/fake_service.h"
#include "config/version.h"
#include "support/update_service.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace testsupport;

TEST(VersionIsNewer, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.28", "0.1.27", true},
      {"v0.2", "0.1.27", true},
      {"vv0.2", "0.1.27", true},          // every leading "v" goes
      {"V1.0", "0.2", false},             // an upper-case V stays, so the first piece reads 0
      {"v1.0", "0.2", true},
      {"0.1.27.0", "0.1.27", false},      // equal
      {"0.1.27", "0.1.27.0", false},
      {"0.1.27", "0.1.27", false},
      {"1.10", "1.9", true},              // numbers, not text
      {"1.9", "1.10", false},
      {"", "0.1.27", false},
      {"0.1.27", "", true},
      {" \t0.2.0\n", "0.1.27", true},     // white space trimmed
      {"\u30000.2.0\u00a0", "0.1.27", true},  // Unicode white space too
      {"0.2.0-beta", "0.1.27", true},     // pre-release: digits before the suffix count
      {"0.1.27-beta", "0.1.27", false},   // and the suffix is ignored
      {"0.1.28-rc.1", "0.1.28", true},    // "rc" reads 0 but the extra ".1" is a fourth piece
      {"0.1.3beta", "0.1.27", false},
      {"abc", "0.0.0", false},            // malformed: every piece reads 0
      {"1..2", "1.0.1", true},
      {"0.1.x", "0.1.0", false},
      {"99999999999999999999.0", "1.0", false},  // too large to read: 0
      {"18446744073709551615", "18446744073709551614", true},
      {"0.1.27 0.2", "0.1.27", true},     // digits stop at the blank, the pieces after it still count
  };
  for (const Case& c : cases) EXPECT_EQ(commands::version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Members are built in the order of their declaration, so tmp exists before tmp_env takes its
// path, and on the way down tmp_env goes before the folder it names.
class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() : tmp_env("TMPDIR", tmp.path().c_str()) {
    use_service(fx, service.base());
    // The route contains the platform, the architecture and the running version. A check that
    // builds any other path misses this handler and does not get the manifest set by answer().
    service.fake.server().Get("/api/desktop/updates/linux/x86_64/0.1.27",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                service.fake.record(req);
                                // The server runs handlers on its own threads while the test
                                // thread changes the reply through answer(), so both sides take
                                // the mutex. That keeps status and body a matching pair.
                                std::lock_guard lock(manifest_mutex);
                                res.status = manifest_status;
                                res.set_content(manifest_body, "application/json");
                              });
    // The last argument is the package name an installer must carry. The route above and the
    // expected texts below spell out 0.1.27, so they have to change together with
    // config::version().
    fx.app.updater = std::make_shared<commands::Updater>(std::vector<std::string>{}, service.keys.public_key_config(),
                                                         config::version(), "lirvex-desktop");
  }

  // Sets the reply for the manifest requests that follow. It stays in force until the next call,
  // and without one the service answers 200 with "{}".
  void answer(int status, const std::string& body) {
    std::lock_guard lock(manifest_mutex);
    manifest_status = status;
    manifest_body = body;
  }

  // Builds the whole reply text, so key order and spacing are part of what is compared. The
  // version goes in without escaping and must hold no quotes or backslashes, while notes and
  // address pass through quoted().
  std::string check_result(bool update, bool failed, const std::string& latest, const std::string& notes,
                           const std::string& download) {
    return "ok:{\"current_version\":\"0.1.27\",\"latest_version\":\"" + latest + "\",\"update_available\":" +
           (update ? "true" : "false") + ",\"check_failed\":" + (failed ? "true" : "false") + ",\"notes\":" +
           quoted(notes) + ",\"download_url\":" + quoted(download) + "}";
  }

  // The address is passed exactly as given, blanks included, because trimming and checking it is
  // the command's work.
  std::string install(const std::string& url) {
    return call(fx, "install_desktop_update", "{\"downloadUrl\":" + quoted(url) + "}");
  }

  AppFixture fx;
  UpdateService service;
  std::mutex manifest_mutex;
  int manifest_status = 200;
  std::string manifest_body = "{}";
  TempDir tmp;
  ScopedEnv tmp_env;
};

TEST_F(UpdateCommands, CheckAnswers) {
  const std::string up_to_date = "You are on the latest Lirvex Desktop version.";
  // The download page is the fallback address when the manifest offers none for this platform.
  const std::string page = service.base() + "/download";
  const std::string deb = service.url("/dl/lirvex_0.2.0_amd64.deb");
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string expected;
  };
  // latest_version repeats the manifest's text, so "v0.2.0" keeps its "v" although the comparison
  // drops it. Without notes of its own, a reply that brings no update gets the up-to-date
  // sentence, and one that does gets empty notes. An empty platform address is still an address
  // and does not fall back to the page. "0.1.2" counts as older because 2 is less than 27.
  const Case cases[] = {
      {"only the running version", 200, R"({"version":"0.1.27"})", check_result(false, false, "0.1.27", up_to_date, page)},
      {"newer with this platform's url", 200,
       R"({"version":"v0.2.0","platforms":{"darwin-x86_64":{"url":"https://mac.example/x.dmg"},"linux-x86_64":{"url":")" +
           deb + R"("}}})",
       check_result(true, false, "v0.2.0", "", deb)},
      {"only another platform's url", 200,
       R"({"version":"0.2.0","notes":"Faster.","platforms":{"darwin-x86_64":{"url":"https://mac.example/x.dmg"}}})",
       check_result(true, false, "0.2.0", "Faster.", page)},
      {"version is a number", 200, R"({"version":0.2})", check_result(false, false, "0.1.27", up_to_date, page)},
      {"empty notes are no notes", 200, R"({"version":"0.1.27","notes":""})",
       check_result(false, false, "0.1.27", up_to_date, page)},
      {"older version, own notes", 200, R"({"version":"0.1.2","notes":"Old."})",
       check_result(false, false, "0.1.2", "Old.", page)},
      {"empty platform url kept", 200, R"({"version":"0.1.30","platforms":{"linux-x86_64":{"url":""}}})",
       check_result(true, false, "0.1.30", "", "")},
      {"pre-release", 200, R"({"version":"0.1.28-beta.1"})", check_result(true, false, "0.1.28-beta.1", "", page)},
      {"malformed version", 200, R"({"version":"latest"})", check_result(false, false, "latest", up_to_date, page)},
      {"server error", 500, "oops", check_result(false, true, "0.1.27", "Could not reach update server.", page)},
      {"not found", 404, "{}", check_result(false, true, "0.1.27", "Could not reach update server.", page)},
      {"nothing newer (no content)", 204, "", check_result(false, false, "0.1.27", up_to_date, page)},
  };
  // One application serves the whole table, so a failed check must leave nothing behind that
  // alters the next answer.
  for (const Case& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(call(fx, "check_for_updates"), c.expected) << c.what;
  }
  auto seen = service.fake.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/api/desktop/updates/linux/x86_64/0.1.27");
  // The update check sends no authorization header.
  EXPECT_EQ(seen.back().authorization, "");

  // A 200 reply that is not JSON is an error of the command, whereas the 500 and 404 rows above
  // still answer "ok:" with check_failed set.
  answer(200, "<html>not json</html>");
  EXPECT_EQ(call(fx, "check_for_updates"), "err:error decoding response body: invalid JSON");
}

TEST_F(UpdateCommands, CheckWithTheServiceUnreachable) {
  // Replaces the address set by the fixture with a loopback port where no listener is expected. A
  // failed connection gets a longer message than a bad status, and the fallback page follows the
  // new address.
  use_service(fx, "http://127.0.0.1:9");
  EXPECT_EQ(call(fx, "check_for_updates"),
            check_result(false, true, "0.1.27", "Could not reach update server. Try again when you are online.",
                         "http://127.0.0.1:9/download"));
}

TEST_F(UpdateCommands, InstallerSignedAndHandedToThePackageInstaller) {
  // Blanks around the address and a query after the file name.
  std::string answer = install("  " + service.url("/dl/lirvex_0.2.0_amd64.deb?channel=stable") + " \n");
  EXPECT_EQ(answer, "ok:\"Downloaded lirvex-update-lirvex_0.2.0_amd64.deb. Open the installer to finish updating, "
                    "then quit this app.\"");
  auto calls = fx.opener->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The opener logs a call as its kind, a colon and the path. "path:" is five characters long,
  // hence the substr(5) that follows.
  ASSERT_EQ(calls[0].rfind("path:", 0), 0u);
  std::filesystem::path opened = calls[0].substr(5);
  EXPECT_EQ(opened.filename(), "lirvex-update-lirvex_0.2.0_amd64.deb");
  // Two steps up from the file is TMPDIR, so the package lies in a folder of its own rather than
  // directly in the shared temporary folder.
  EXPECT_EQ(opened.parent_path().parent_path(), tmp.path());
  EXPECT_EQ(read_file(opened), kPackage());
  // The folder is private: nobody else can swap the package before the installer reads it.
  auto perms = std::filesystem::status(opened.parent_path()).permissions();
  // Masking with perms::all leaves out the set-id and sticky bits, so only the nine access bits
  // are compared, and they must equal 0700.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  // A redirect within the service is followed.
  EXPECT_EQ(install(service.url("/dl/moved.deb")).rfind("ok:\"Downloaded lirvex-update-moved.deb.", 0), 0u);
}

TEST_F(UpdateCommands, NothingUnverifiedIsOpened) {
  // A second origin that offers the genuine package and logs its requests. Its log must still be
  // empty at the end, which shows that the redirect is refused before it is followed.
  FakeServer other;
  other.server().Get("/dl/lirvex_0.2.0_amd64.deb", [&](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_content(kPackage(), "application/octet-stream");
  });
  service.fake.server().Get("/dl/away.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base() + "/dl/lirvex_0.2.0_amd64.deb");
  });
  // The signature for this address is valid, so the refusal can only come from the redirect and
  // not from a failed signature check.
  service.fake.server().Get("/dl/away.deb.sig", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(service.keys.sign(kPackage()), "text/plain");
  });
  struct Case {
    const char* what;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"bad signature", service.url("/dl/tampered.deb"), "Update refused: the package's signature does not match, so it was not installed.\n\n"
       "Details: signature does not match the file"},
      {"no signature", service.url("/dl/unsigned.deb"), "Update refused: the installer has no signature"},
      {"truncated", service.url("/dl/truncated.deb"), "Download failed: "},
      {"missing", service.url("/dl/gone.deb"), "Download failed (404 Not Found)"},
      {"redirect away", service.url("/dl/away.deb"),
       "Download failed: redirect to another origin refused: " + other.base()},
  };
  for (const Case& c : cases) {
    std::string answer = install(c.url);
    // Only the start is compared, because some messages go on with details that are not fixed,
    // such as those of a broken transfer.
    EXPECT_EQ(answer.rfind("err:" + c.error, 0), 0u) << c.what << ": " << answer;
    // A refused download leaves neither the file nor its folder in TMPDIR.
    EXPECT_TRUE(entries(tmp.path()).empty()) << c.what;
  }
  EXPECT_TRUE(fx.opener->calls().empty());
  EXPECT_TRUE(other.seen().empty());

  // A package signed by another key.
  fx.app.updater =
      std::make_shared<commands::Updater>(std::vector<std::string>{}, MinisignKeys().public_key_config(), "0.1.27");
  // This is the address that installs successfully under the fixture's key. Only the configured
  // key has changed, so the key alone decides the refusal.
  EXPECT_EQ(install(service.url("/dl/lirvex_0.2.0_amd64.deb")), "err:Update refused: the package's signature does not match, so it was not installed.\n\n"
            "Details: signature was made with another key");
  // With no updater there is no key to check against, and the command must refuse instead of
  // opening an unchecked package.
  fx.app.updater.reset();
  EXPECT_EQ(install(service.url("/dl/lirvex_0.2.0_amd64.deb")),
            "err:Update refused: no valid update key is configured");
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_TRUE(fx.opener->calls().empty());
}

// The installer road checks what the in-place road checks: this application's package, and newer.
TEST_F(UpdateCommands, OnlyThisApplicationsNewerPackageIsOpened) {
  struct Case {
    const char* what;
    std::string deb;
    std::string error;
  };
  // These packages are correctly signed below, so the refusals come from the name and version
  // inside the package. 0.1.9 is older than 0.1.27 because 9 is compared with 27 as a number.
  const Case cases[] = {
      {"older", build_deb("0.1.9"), "Update refused: version 0.1.9 is not newer than this version, 0.1.27"},
      {"the same", build_deb("0.1.27"), "Update refused: version 0.1.27 is not newer than this version, 0.1.27"},
      {"another package", build_deb("0.2.0", "lirvex"), "Update refused: the package is lirvex, not lirvex-desktop"},
  };
  // Gives every package an address of its own, from /dl/1/lirvex.deb to /dl/6/latest. The server
  // uses the first handler that matches, so a repeated path would go on serving an earlier
  // package.
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_FALSE(c.deb.empty());
    // Whatever the address's file name says, the package is checked.
    for (const char* name : {"lirvex.deb", "latest"}) {
      const std::string path = "/dl/" + std::to_string(++n) + "/" + name;
      // The handler keeps its own copy of the bytes, because it is stored in the service and lives
      // longer than this loop.
      service.fake.server().Get(path, [deb = c.deb](const httplib::Request&, httplib::Response& res) {
        res.set_content(deb, "application/octet-stream");
      });
      service.fake.server().Get(path + ".sig", [this, deb = c.deb](const httplib::Request&, httplib::Response& res) {
        res.set_content(service.keys.sign(deb), "text/plain");
      });
      EXPECT_EQ(install(service.url(path)), "err:" + c.error) << c.what << " at " << path;
      EXPECT_TRUE(entries(tmp.path()).empty()) << c.what;
    }
  }
  EXPECT_TRUE(fx.opener->calls().empty());
}

// An address is accepted only when scheme, host and port all match the service. "localhost" with
// the right port is refused too, since the host is compared as written and not by where it leads.
TEST_F(UpdateCommands, OnlyAddressesOnTheService) {
  const std::string host_port = service.base().substr(std::string("http://").size());
  // The literals are wrapped in std::string because the loop deduces one element type from the
  // braced list, and mixed types would not compile.
  for (const std::string& url :
       {std::string(), std::string("   "), "ftp://" + host_port + "/dl/lirvex_0.2.0_amd64.deb",
        "https://" + host_port + "/dl/lirvex_0.2.0_amd64.deb",  // another origin: the scheme differs
        std::string("https://other.example/dl/lirvex_0.2.0_amd64.deb"), std::string("http://lirvex.app/x.deb"),
        "http://localhost:" + host_port.substr(host_port.find(':') + 1) + "/dl/lirvex_0.2.0_amd64.deb",
        std::string("file:///etc/passwd")}) {
    EXPECT_EQ(install(url), "err:Invalid download URL") << url;
  }
  // Refused addresses cause no package request at all, so the check comes before any download.
  EXPECT_TRUE(service.package_requests().empty());
  EXPECT_TRUE(fx.opener->calls().empty());
}

TEST_F(UpdateCommands, PackageWithoutHandlerIsShownInTheFileManager) {
  // Only opening by path fails here, so the fallback that reveals the file in its folder still
  // succeeds and the command answers "ok:".
  fx.opener->fail_with("no application for this file", "path");
  EXPECT_EQ(install(service.url("/dl/lirvex_0.2.0_amd64.deb")).rfind("ok:\"Downloaded", 0), 0u);
  auto calls = fx.opener->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "reveal:" + calls[0].substr(5));
  EXPECT_EQ(read_file(calls[0].substr(5)), kPackage());

  // Without a kind, both opening and revealing fail, and this turns the answer into an error.
  fx.opener->fail_with("no desktop session");
  const std::string answer = install(service.url("/dl/lirvex_0.2.0_amd64.deb"));
  // A verified package that could not be opened stays where it was written, and the message says where.
  calls = fx.opener->calls();
  // The log keeps growing across installs. This one added a path call and then a reveal call, so
  // the second entry from the end holds the path.
  const std::string left = calls[calls.size() - 2].substr(5);
  EXPECT_EQ(read_file(left), kPackage());
  EXPECT_EQ(answer, "err:No program on this computer opens the update package. It was checked and left at " + left +
                        ": install it from there with your system's software tool, or download Lirvex again.");
}

// The name is the fixed prefix plus whatever follows the last "/", cut at the query. An address
// ending in "/" leaves nothing to add, so the bare prefix comes back.
TEST(UpdatePackageName, SegmentRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://lirvex.app/dl/a.deb", "lirvex-update-a.deb"},
      {"https://lirvex.app/dl/a.deb?x=1/2", "lirvex-update-2"},  // the last "/" comes first, then the query
      {"https://lirvex.app/dl/a.deb?x=1", "lirvex-update-a.deb"},
      {"https://lirvex.app/dl/", "lirvex-update-"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(commands::package_file_name(url), name) << url;
}

}  // namespace
