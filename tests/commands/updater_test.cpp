/*
 * Tests the updater from the check for a newer version through download and verification to
 * installation, against a local service that serves signed packages. A check gives out an id, the
 * download runs under that id and reports its progress as events, and the install accepts the id
 * only after a download that succeeded. What the next check sees is set with answer(), directly or
 * through offer_deb(). A temporary folder of the test's own shows whether a package copy was kept
 * or deleted, and the recorded opener and package manager calls show who received it.
 */
#include "commands/updater.h"

#include "support/update_service.h"
#include "support/app_fixture.h"
#include "support/package_installer_stub.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace {

using namespace testsupport;

// Holds the update service with its signing keys and an updater that runs as version 0.1.27 and
// has the matching public key. The service starts out answering 204, so nothing newer is offered
// until a test calls answer() or offer_deb().
class SignedUpdater : public ::testing::Test {
 protected:
  // TMPDIR is redirected before the updater is made, so that its downloaded copies land in a
  // folder the tests can list. Members are initialised in the order of their declaration, so tmp
  // has to stay declared ahead of tmp_env.
  SignedUpdater() : tmp_env("TMPDIR", tmp.path().c_str()) {
    // Any target, architecture and version match this route. A wrongly filled address therefore
    // does not end in a 404; it shows in the path that was recorded.
    service.fake.server().Get(R"(/api/desktop/updates/([^/]+)/([^/]+)/([^/]+))",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                service.fake.record(req);
                                // The handler runs on a thread of the server while the test
                                // changes status and manifest, so both sides take this lock.
                                std::lock_guard lock(mutex);
                                res.status = status;
                                res.set_content(manifest, "application/json");
                              });
    updater = make(service.keys.public_key_config());
  }

  // The names in double braces are filled in by the updater for each check. The last argument is
  // the package name that a downloaded package has to carry.
  std::shared_ptr<commands::Updater> make(const std::string& key) {
    return std::make_shared<commands::Updater>(
        std::vector<std::string>{service.base() + "/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}"}, key,
        "0.1.27", "lirvex-desktop");
  }

  void answer(int s, const std::string& body) {
    std::lock_guard lock(mutex);
    status = s;
    manifest = body;
  }

  // A description of 0.2.0 whose linux package is `path` on the service.
  std::string offer(const std::string& path, const std::string& signature) {
    // The darwin entry is there to be passed over: its address lies on another host, so choosing
    // it would make the check fail. The signature text is Base64-encoded before it goes into the
    // JSON.
    return R"({"version":"0.2.0","notes":"Faster search.","pub_date":"2026-12-01T00:00:00Z","platforms":{)"
           R"("darwin-x86_64":{"url":"https://mac.example/x.tar.gz","signature":"x"},)"
           R"("linux-x86_64":{"url":")" +
           service.url(path) + R"(","signature":")" + MinisignKeys::base64(signature) + R"("}}})";
  }

  // Announces 0.2.0 as a real, correctly signed package that holds `version`; answers its bytes.
  // Each offer at an address of its own: the fake service keeps answering the first package of a path.
  std::string offer_deb(const std::string& version, const std::string& name = "lirvex-desktop") {
    // The counter goes into the folder and the file name stays the same, so the first offer is
    // /dl/1/lirvex_0.2.0_amd64_real.deb. That name says 0.2.0 whatever `version` is packed inside,
    // which lets a test announce one version and deliver another.
    const std::string folder = "/dl/" + std::to_string(++offers) + "/lirvex_0.2.0_amd64_real.deb";
    const std::string deb = service.serve_deb(folder, version, name);
    // ASSERT macros cannot be used in a function that returns a value. ADD_FAILURE marks the test
    // as failed and goes on, and the empty string lets the caller stop.
    if (deb.empty()) ADD_FAILURE() << "dpkg-deb could not build the test package";
    answer(200, offer(folder, service.keys.sign(deb)));
    return deb;
  }

  // Runs a new check that is expected to find an offer and returns its id, which download, install
  // and close need. A test that calls it again gets the id of the latest offer.
  uint32_t checked_rid() {
    auto found = updater->check();
    EXPECT_TRUE(found.ok()) << found.error();
    auto j = util::Json::parse(found.value());
    return j.at("rid").get<uint32_t>();
  }

  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : fx.events->events()) {
      // The application's event log is shared and is not cleared between downloads. The result
      // therefore covers the whole test so far, in the order the events were emitted.
      if (name == commands::kUpdaterProgressEvent) out.push_back(util::Json::parse(payload).at("event"));
    }
    return out;
  }

  AppFixture fx;
  UpdateService service;
  TempDir tmp;
  ScopedEnv tmp_env;
  std::shared_ptr<commands::Updater> updater;
  std::mutex mutex;
  int status = 204;
  std::string manifest;
  int offers = 0;
};

TEST_F(SignedUpdater, CheckAsksForThisPlatformAndOffersOnlyNewer) {
  EXPECT_EQ(updater->check().value(), "null");  // 204: nothing newer
  EXPECT_EQ(service.fake.seen().back().path, "/api/desktop/updates/linux/x86_64/0.1.27");

  // The offered version equals the running one, so it is no update, although the description is
  // otherwise complete.
  answer(200, R"({"version":"0.1.27","url":"x","signature":"y"})");
  EXPECT_EQ(updater->check().value(), "null");

  answer(200, offer("/dl/lirvex_0.2.0_amd64.deb", service.keys.sign(kPackage())));
  auto found = updater->check();
  ASSERT_TRUE(found.ok()) << found.error();
  auto j = util::Json::parse(found.value());
  EXPECT_EQ(j.at("currentVersion"), "0.1.27");
  EXPECT_EQ(j.at("version"), "0.2.0");
  EXPECT_EQ(j.at("body"), "Faster search.");
  EXPECT_EQ(j.at("date"), "2026-12-01T00:00:00Z");
  // The description is handed on whole, including the table with the entries for other platforms.
  EXPECT_TRUE(j.at("rawJson").contains("platforms"));
  EXPECT_EQ(updater->latest_rid(), j.at("rid").get<uint32_t>());

  // One description per platform, without "platforms".
  answer(200, R"({"version":"0.3.0","url":")" + service.url("/dl/lirvex_0.2.0_amd64.deb") +
                  R"(","signature":"sig"})");
  // The signature here is just the text "sig", and the check accepts it: a signature has to be
  // present at this stage, but it is verified only against the downloaded package.
  EXPECT_EQ(util::Json::parse(updater->check().value()).at("version"), "0.3.0");

  // Once nothing newer is offered, no earlier offer stands in for it.
  answer(204, "");
  EXPECT_EQ(updater->check().value(), "null");
  EXPECT_EQ(updater->latest_rid(), std::nullopt);
}

TEST_F(SignedUpdater, CheckFailures) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  // These cases end at the check, so no id is given out. A package without a signature gets the
  // same message as a missing one. In the last case the package is complete and signed but lies on
  // another host than the update server.
  const Case cases[] = {
      {"server error", 500, "{}", "Update server answered 500 Internal Server Error"},
      {"not json", 200, "<html>", "Update server answered something that is not an update description"},
      {"no version", 200, R"({"notes":"x"})", "Update description names no version"},
      {"no package for linux", 200,
       R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://mac.example/x","signature":"s"}}})",
       "Update 0.2.0 has no signed package for linux-x86_64"},
      {"unsigned", 200, R"({"version":"0.2.0","url":")" + service.url("/dl/a.deb") + R"("})",
       "Update 0.2.0 has no signed package for linux-x86_64"},
      {"package elsewhere", 200, R"({"version":"0.2.0","url":"https://cdn.example/a.deb","signature":"s"})",
       "Update package is not on the update server: https://cdn.example/a.deb"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    auto r = updater->check();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }

  // Plain http is accepted for the loopback address, so this case gets as far as a failed
  // connection. The same scheme on a public host is refused for what it is, in the case after it.
  auto unreachable = commands::Updater({"http://127.0.0.1:9/u/{{target}}"}, "k", "0.1.27").check();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().rfind("Could not reach update server: ", 0), 0u) << unreachable.error();
  auto plain = commands::Updater({"http://lirvex.app/u/{{target}}"}, "k", "0.1.27").check();
  ASSERT_FALSE(plain.ok());
  // The message shows the address with its placeholder filled in: {{target}} has become linux.
  EXPECT_EQ(plain.error(), "Update endpoint must be https: http://lirvex.app/u/linux");
  EXPECT_EQ(commands::Updater({}, "k", "0.1.27").check().error(), "No update endpoint is configured");
}

TEST_F(SignedUpdater, GoodPackageIsVerifiedWithProgress) {
  const std::string deb = offer_deb("0.2.0");
  const uint32_t rid = checked_rid();
  // A checked id is not enough: until its package has been downloaded, there is nothing to
  // install.
  EXPECT_EQ(updater->install(fx.app, rid).error(), "The update has not been downloaded");
  ASSERT_TRUE(updater->download(fx.app, rid).ok());
  EXPECT_TRUE(fx.opener->calls().empty());  // downloading alone opens nothing

  // The first event in the log is Started, so neither the check nor the refused install has
  // emitted one.
  auto events = fx.events->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().second,
            R"({"rid":)" + std::to_string(rid) + R"(,"event":"Started","data":{"contentLength":)" +
                std::to_string(deb.size()) + "}}");
  size_t received = 0;
  // Leaves out the first and the last event: of five events, those at 1, 2 and 3 have to be
  // Progress. Writing i + 1 < size() avoids subtracting from an unsigned number.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    auto j = util::Json::parse(events[i].second);
    EXPECT_EQ(j.at("event"), "Progress");
    received += j.at("data").at("chunkLength").get<size_t>();
  }
  // The chunk lengths are increments, not running totals, so together they make up the size that
  // Started announced.
  EXPECT_EQ(received, deb.size());
  EXPECT_EQ(progress_events().back(), "Finished");
  EXPECT_EQ(updater->download(fx.app, rid + 100).error(), "No checked update with this id");
}

TEST_F(SignedUpdater, InstalledInPlaceWithTheManagersProgressThenTheCopyGoes) {
  const std::string deb = offer_deb("0.2.0");
  ASSERT_FALSE(deb.empty());
  // With a package manager set, the install hands the package to it, and the opener has to stay
  // unused.
  auto packages = std::make_shared<PackageInstallerStub>();
  fx.app.packages = packages;
  const uint32_t rid = checked_rid();
  ASSERT_TRUE(updater->download(fx.app, rid).ok());

  auto installed = updater->install(fx.app, rid);
  ASSERT_TRUE(installed.ok()) << installed.error();
  // A JSON null means the update was installed in place; when the package is left to the
  // installer, the answer is a sentence for the user.
  EXPECT_EQ(installed.value(), "null");
  auto handed = packages->handed();
  ASSERT_EQ(handed.size(), 1u);
  // The file name is a fixed prefix followed by the last part of the address; the numbered folder
  // in front of it is dropped.
  EXPECT_EQ(handed[0].file.filename(), "lirvex-update-lirvex_0.2.0_amd64_real.deb");
  EXPECT_EQ(handed[0].bytes, deb);  // the verified bytes, still there while the manager reads them
  std::vector<std::string> installing;
  for (const auto& [name, payload] : fx.events->events()) {
    auto j = util::Json::parse(payload);
    // The events of the download are in the same log, so only those named Installing are picked,
    // 40 percent before 100.
    if (j.at("event") == "Installing") installing.push_back(j.at("data").dump());
  }
  EXPECT_EQ(installing, (std::vector<std::string>{R"({"message":"Installing","percent":40,"phase":"installing"})",
                                                  R"({"message":"Installing","percent":100,"phase":"installing"})"}));
  EXPECT_TRUE(fx.opener->calls().empty());
  EXPECT_TRUE(entries(tmp.path()).empty());  // installed: no copy left behind
  // A finished install uses up the download, so the same id cannot be installed a second time.
  EXPECT_EQ(updater->install(fx.app, rid).error(), "The update has not been downloaded");
}

TEST_F(SignedUpdater, NotInstalledInPlace) {
  const std::string deb = offer_deb("0.2.0");
  ASSERT_FALSE(deb.empty());
  // The quotation marks are part of the value: a successful install answers with JSON, while an
  // error is compared as bare text.
  const std::string road = "\"Downloaded lirvex-update-lirvex_0.2.0_amd64_real.deb. Open the installer to finish updating, "
                           "then quit this app.\"";
  struct Case {
    const char* what;
    std::optional<platform::InstallResult> manager;  // none: no package manager on this machine
    std::string answer;                              // the JSON answer, or the error text
    bool to_installer;
  };
  // The kind of the manager's error decides what happens. With invalid_input and busy the install
  // ends in an error. With refused, with not_found, or with no manager at all, the package is
  // opened in the system's installer instead, and the install counts as a success.
  const Case cases[] = {
      {"unmet dependencies", util::err("E: Unmet dependencies. libfoo (>= 2) is not installable",
                                       util::ErrorKind::invalid_input),
       "The update needs packages your system's software sources do not offer.", false},
      {"locked", util::err("E: Could not get lock /var/lib/dpkg/lock-frontend", util::ErrorKind::busy),
       "Another install is using the package manager. Wait until it finishes, then try the update again.", false},
      {"no package manager", std::nullopt, road, true},
      {"declined", util::err("Not authorized", util::ErrorKind::refused), road, true},
      {"not available", util::err("no daemon", util::ErrorKind::not_found), road, true},
  };
  for (const Case& c : cases) {
    auto packages = std::make_shared<PackageInstallerStub>();
    if (c.manager) packages->answer = *c.manager;
    fx.app.packages = c.manager ? packages : nullptr;
    // The opener's log runs on through all the cases. Its size before this one tells how many old
    // entries to erase below, which leaves only the calls made here.
    const size_t opened_before = fx.opener->calls().size();
    const uint32_t rid = checked_rid();
    ASSERT_TRUE(updater->download(fx.app, rid).ok()) << c.what;
    auto r = updater->install(fx.app, rid);
    EXPECT_EQ(r.ok() ? r.value() : std::string(r.error()), c.answer) << c.what;
    auto opened = fx.opener->calls();
    opened.erase(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(opened_before));
    if (c.to_installer) {
      // The installer has the verified package, and only the latest of them is kept.
      ASSERT_EQ(opened.size(), 1u) << c.what;
      // The recorded call has five characters in front of the path; they are cut off to read the
      // file it names.
      EXPECT_EQ(read_file(opened[0].substr(5)), deb) << c.what;
      // The two entries are the private folder and the package in it. A copy left over from the
      // case before would raise the count.
      EXPECT_EQ(entries(tmp.path()).size(), 2u) << c.what;
    } else {
      EXPECT_TRUE(opened.empty()) << c.what;
      EXPECT_TRUE(entries(tmp.path()).empty()) << c.what;
      // The plain sentence for people; the package manager's own words are the last event's details.
      auto last = util::Json::parse(fx.events->events().back().second);
      EXPECT_EQ(last.at("data").at("message"), c.answer) << c.what;
      EXPECT_EQ(last.at("data").at("detail"), c.manager->error()) << c.what;
      EXPECT_EQ(c.answer.find("E:"), std::string::npos) << c.what;
    }
  }
}

TEST_F(SignedUpdater, OnlyThisApplicationsNewerPackageGetsPastTheDownload) {
  // The installed version as dpkg reports it, through a stand-in dpkg-query first on PATH (kept outside TMPDIR,
  // which must stay empty).
  const std::filesystem::path bin = fx.home() / "stand-in";
  // Whatever it is asked, the script answers that the package is installed (dpkg's "ii") at 0.3.0,
  // which is ahead of the 0.2.0 on offer.
  write_file(bin / "dpkg-query", "#!/bin/sh\necho 'ii 0.3.0'\n");
  // The search along PATH passes over files that are not executable, and the real dpkg-query would
  // answer instead.
  std::filesystem::permissions(bin / "dpkg-query", std::filesystem::perms::owner_all);
  struct Case {
    const char* what;
    std::string version, name;
    bool installed_newer;
    std::string error;
  };
  // These packages are correctly signed and announced as 0.2.0. They are refused for the version
  // or name found inside them, or because the installed version is already ahead.
  const Case cases[] = {
      // A signed older release offered as the new one would install and restart into the old version.
      {"another version", "0.1.9", "lirvex-desktop", false,
       "Update refused: the package holds version 0.1.9, not 0.2.0"},
      {"another package", "0.2.0", "lirvex", false, "Update refused: the package is lirvex, not lirvex-desktop"},
      {"below the installed version", "0.2.0", "lirvex-desktop", true,
       "Update refused: version 0.2.0 is not newer than the installed 0.3.0"},
  };
  for (const Case& c : cases) {
    std::optional<ScopedEnv> path;
    // The script's folder goes in front, and the old PATH stays behind it because building the
    // test package still needs dpkg-deb. The optional limits the change to this one case and ends
    // it with the iteration.
    if (c.installed_newer) path.emplace("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    const std::string deb = offer_deb(c.version, c.name);
    ASSERT_FALSE(deb.empty());
    auto packages = std::make_shared<PackageInstallerStub>();
    fx.app.packages = packages;
    // Events of earlier cases are still in the log, so their number marks where this case begins.
    const size_t events_before = progress_events().size();
    const uint32_t rid = checked_rid();
    // Refused before "Finished": the page never tells of an install that is not going to happen.
    EXPECT_EQ(updater->download(fx.app, rid).error(), c.error) << c.what;
    auto events = progress_events();
    EXPECT_EQ(std::count(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end(), "Finished"), 0)
        << c.what;
    EXPECT_EQ(updater->install(fx.app, rid).error(), "The update has not been downloaded") << c.what;
    EXPECT_TRUE(packages->handed().empty()) << c.what;
    EXPECT_TRUE(fx.opener->calls().empty()) << c.what;
    EXPECT_TRUE(entries(tmp.path()).empty()) << c.what;
  }

  // A file that is no package at all.
  const std::string junk_bytes(4096, 'j');
  service.fake.server().Get("/dl/junk.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(junk_bytes, "application/octet-stream");
  });
  // Signed with the right key, so the signature holds and the refusal comes from reading the
  // version out of bytes that are no package.
  answer(200, offer("/dl/junk.deb", service.keys.sign(junk_bytes)));
  const uint32_t junk = checked_rid();
  EXPECT_EQ(updater->download(fx.app, junk).error().rfind("Update refused: its version cannot be read: ", 0), 0u);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(SignedUpdater, RefusedPackagesAreDeletedAndNeverOpened) {
  // Listens on a port of its own, which makes it another origin. Its log has to stay empty to show
  // that the redirect was not followed.
  FakeServer other;
  service.fake.server().Get("/dl/away.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base() + "/dl/a.deb");
  });
  struct Case {
    const char* what;
    std::string path;
    std::string signature;
    std::string error;  // prefix
  };
  // The first case pairs the right key with bytes it did not sign, the second the right bytes with
  // a newly made key; the details in the message tell them apart. Errors are compared by their
  // beginning, so the truncated download may go on with any text.
  const Case cases[] = {
      {"bad signature", "/dl/tampered.deb", service.keys.sign(kPackage()),
       "Update refused: the package's signature does not match, so it was not installed.\n\n"
       "Details: signature does not match the file"},
      {"another key", "/dl/lirvex_0.2.0_amd64.deb", MinisignKeys().sign(kPackage()),
       "Update refused: the package's signature does not match, so it was not installed.\n\n"
       "Details: signature was made with another key"},
      {"truncated", "/dl/truncated.deb", service.keys.sign(kPackage()), "Download failed: "},
      {"missing", "/dl/gone.deb", service.keys.sign(kPackage()), "Download failed (404 Not Found)"},
      {"redirect away", "/dl/away.deb", service.keys.sign(kPackage()),
       "Download failed: redirect to another origin refused: " + other.base()},
  };
  for (const Case& c : cases) {
    answer(200, offer(c.path, c.signature));
    const uint32_t rid = checked_rid();
    auto r = updater->download(fx.app, rid);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    EXPECT_EQ(updater->install(fx.app, rid).error(), "The update has not been downloaded") << c.what;
    EXPECT_TRUE(entries(tmp.path()).empty()) << c.what;
  }
  EXPECT_TRUE(fx.opener->calls().empty());
  // The log covers all the cases above, so this one pass shows that no refused package was ever
  // announced as finished.
  for (const std::string& e : progress_events()) EXPECT_NE(e, "Finished");
  EXPECT_TRUE(other.seen().empty());

  // A configured key that is not a key refuses everything.
  updater = make("not a key");
  answer(200, offer("/dl/lirvex_0.2.0_amd64.deb", service.keys.sign(kPackage())));
  // The check still gives out an id with such a key; the refusal comes with the download and
  // leaves no file behind.
  EXPECT_EQ(updater->download(fx.app, checked_rid()).error(), "Update refused: no valid update key is configured");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(SignedUpdater, ClosingForgetsTheUpdateAndAnyPackageNotHandedOver) {
  offer_deb("0.2.0");
  const uint32_t dropped = checked_rid();
  ASSERT_TRUE(updater->download(fx.app, dropped).ok());
  EXPECT_EQ(entries(tmp.path()).size(), 2u);  // the private folder and the package
  // The package has not been handed to anyone yet, so closing can delete it together with its
  // folder.
  updater->close(dropped);
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_EQ(updater->install(fx.app, dropped).error(), "The update has not been downloaded");

  // Left to the installer (no package manager here): closing keeps it, the installer may still read it.
  const std::string deb = offer_deb("0.2.0");
  const uint32_t installed = checked_rid();
  ASSERT_TRUE(updater->download(fx.app, installed).ok());
  ASSERT_TRUE(updater->install(fx.app, installed).ok());
  updater->close(installed);
  EXPECT_EQ(entries(tmp.path()).size(), 2u);
  // No check in this test is expected to have given out this id; the call simply has to return.
  updater->close(12345);
}

TEST(UpdaterConfig, EndpointAndKeyFromTheConfiguration) {
  // On this platform the placeholders become linux and x86_64, followed by the version passed in.
  EXPECT_EQ(commands::fill_endpoint("https://lirvex.app/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}",
                                    "0.1.27"),
            "https://lirvex.app/api/desktop/updates/linux/x86_64/0.1.27");
  auto plugins = util::Json::parse(R"({"updater":{"endpoints":["https://u.example/{{target}}"],"pubkey":"KEY"}})");
  auto u = commands::Updater::from_plugins(plugins, "0.1.27", "https://lirvex.app");
  EXPECT_EQ(u->public_key(), "KEY");
  // A configuration without an updater section still makes an updater; the missing endpoint is
  // reported only when a check is made.
  EXPECT_EQ(commands::Updater::from_plugins(util::Json::object(), "0.1.27", "https://lirvex.app")->check().error(),
            "No update endpoint is configured");
}

TEST_F(SignedUpdater, EndpointsOnTheWebSiteFollowTheServiceAddress) {
  answer(200, offer("/dl/lirvex_0.2.0_amd64.deb", service.keys.sign(kPackage())));
  // No public key is configured here, which is enough for a check, since signatures are verified
  // with the download.
  auto plugins = util::Json::parse(
      R"({"updater":{"endpoints":["https://lirvex.app/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}"]}})");
  // The endpoint's host is the web site's own, so the service address takes its place while the
  // path and its placeholders stay. Otherwise the check would go to the public site and the local
  // service would record nothing.
  auto moved = commands::Updater::from_plugins(plugins, "0.1.27", service.base());
  auto found = moved->check();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(service.fake.seen().back().path, "/api/desktop/updates/linux/x86_64/0.1.27");

  // Another host is never rewritten.
  auto elsewhere = util::Json::parse(R"({"updater":{"endpoints":["http://lirvex.app.evil:9/{{target}}"]}})");
  // This host merely begins with the site's name, so comparing the start of the address would not
  // be enough to tell them apart. Kept as configured, the endpoint is refused for its plain http,
  // and the message still names the original host.
  auto kept = commands::Updater::from_plugins(elsewhere, "0.1.27", service.base())->check();
  EXPECT_EQ(kept.error(), "Update endpoint must be https: http://lirvex.app.evil:9/linux");
}

}  // namespace
