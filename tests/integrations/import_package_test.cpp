/*
 * Drives the staged-package import end to end against a local HTTP service, through the command
 * and through a deep link, and checks its path helpers on their own. PackageService answers for
 * both the package description and the downloads, and SignedInVault provides a signed-in app with
 * a temporary vault. A test first sets the description and the file bodies, then makes the call,
 * then compares the answer text, the files on disk and the recorded requests. The app fixture has
 * to exist before the service, whose constructor points the app at its own address.
 */
#include "app/deep_links.h"
#include "commands/command_call.h"
#include "commands/fake_service.h"
#include "integrations/import_package.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using integrations::import_package::sanitize_rel_path;
using integrations::import_package::unique_nested_dest;
using testsupport::AppFixture;
using testsupport::call;
using testsupport::FakeServer;
using testsupport::quoted;
using testsupport::read_file;
using testsupport::TempDir;

// Thirty-two hex digits; the refused ids further down are made from it by dropping or swapping one
// character.
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(PackagePaths, RelativePathsStayInside) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // Both slash kinds split the text, parts are trimmed, and empty or "." parts are dropped. So "
  // a / b:c.md  " becomes "a" and "b:c.md", then "a/b_c.md". A ".." part refuses the whole path,
  // even in "a/../b.md", which would end up inside again, while "..." is an ordinary name. The NUL
  // case needs an explicit length of 3, or the string would end after "a".
  const std::vector<Case> cases = {
      {"docs/notes/a.md", "docs/notes/a.md"},
      {"  a / b:c.md  ", "a/b_c.md"},
      {"./x//y.md", "x/y.md"},
      {"/abs/file.md", "abs/file.md"},
      {"dir\\sub\\f.md", "dir/sub/f.md"},
      {"\xe3\x80\x80wide\xe3\x80\x80/f.md", "wide/f.md"},
      {"../escape.md", std::nullopt},
      {"a\\..\\b.md", std::nullopt},
      {"a/../b.md", std::nullopt},
      {"", std::nullopt},
      {"/./ /", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    auto got = sanitize_rel_path(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path) << quoted(c.text);
  }
}

TEST(PackagePaths, DestinationsCreateFoldersAndNeverFollowLinksOut) {
  TempDir vault, outside;
  auto first = unique_nested_dest(vault.path(), "docs/notes/a.md");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), vault / "docs/notes/a.md");
  EXPECT_TRUE(fs::is_directory(vault / "docs/notes"));
  // The name has to be taken on disk for the next request to move on to a-1.md.
  testsupport::write_file(vault / "docs/notes/a.md", "x");
  EXPECT_EQ(unique_nested_dest(vault.path(), "docs/notes/a.md").value(), vault / "docs/notes/a-1.md");
  EXPECT_EQ(unique_nested_dest(vault.path(), "top.md").value(), vault / "top.md");

  // The link sits inside the vault but leads to another folder, so the text of the path alone
  // looks harmless.
  fs::create_directory_symlink(outside.path(), vault / "link");
  EXPECT_FALSE(unique_nested_dest(vault.path(), "link/a.md").ok());
  EXPECT_FALSE(unique_nested_dest(vault.path(), "link/deeper/a.md").ok());
  // The refusal must come before folders are created, or "deeper" would appear in the other
  // folder.
  EXPECT_FALSE(fs::exists(outside / "deeper"));
}

// A service with one package and the downloads it points at.
struct PackageService {
  // The handlers capture this, so the object must stay where it was built. The id in the request
  // path is not compared: whichever id is asked for gets package_body, and tests check the path
  // through the recorded requests.
  explicit PackageService(AppFixture& fx) {
    service.server().Get(R"(/api/desktop/import/package/(.*))", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
      service.record(req);
      std::lock_guard lock(mutex);
      res.status = package_status;
      res.set_content(package_body, "application/json");
    });
    service.server().Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      std::lock_guard lock(mutex);
      // Handled before the map lookup, so a body registered under this key would not be served.
      if (req.matches[1] == "redirect") {
        res.set_redirect("ftp://storage.example/x?sig=s3cr3t");
        return;
      }
      // The captured key excludes the query string, so the signature that entry() appends plays no
      // part in the lookup.
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    testsupport::use_service(fx, service.base());
  }
  // One entry of "files" pointing at /files/{key}?sig=secret.
  std::string entry(const std::string& name, const std::string& rel, const std::string& key) {
    // The address contains the running service's base, so entries can be built only once the
    // service exists.
    return "{\"name\":" + quoted(name) + ",\"rel_path\":" + quoted(rel) + ",\"download_url\":" +
           quoted(service.base() + "/files/" + key + "?sig=s3cr3t") + ",\"size_bytes\":null}";
  }
  // Replaces the previous description. An empty vector gives "files":[], the input for the "no
  // files" case.
  void package(const std::vector<std::string>& entries, const std::string& provider = "google_drive") {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    std::lock_guard lock(mutex);
    package_body = "{\"package_id\":\"" + kId + "\",\"provider\":\"" + provider +
                   "\",\"label\":\"Team notes\",\"files\":[" + list + "]}";
  }
  void file(const std::string& key, int status, const std::string& body) {
    std::lock_guard lock(mutex);
    files[key] = {status, body};
  }
  FakeServer service;
  std::mutex mutex;
  int package_status = 200;
  std::string package_body;
  std::map<std::string, std::pair<int, std::string>> files;
};

// Meets both conditions the command checks before it sends a request: a session and a non-empty
// vault_root setting.
struct SignedInVault {
  SignedInVault() {
    testsupport::sign_in(fx, "user-1");
    EXPECT_TRUE(fx.state().db()->set_setting("vault_root", vault.path().string()).ok());
  }
  AppFixture fx;
  TempDir vault;
};

TEST(PackageImport, WritesEveryFileAndQueuesIt) {
  SignedInVault s;
  PackageService svc(s.fx);
  // The second path is trimmed part by part before the colons are replaced: " x : " becomes "x :"
  // and then "x _".
  svc.package({svc.entry("a.md", "docs/notes/a.md", "a"), svc.entry("b.md", " x : / b:c.md ", "b"),
               svc.entry("e.md", "e.md", "empty")});
  svc.file("a", 200, "alpha");
  svc.file("b", 200, "beta");
  svc.file("empty", 200, "");
  // The command trims the padded id, as the recorded request path shows. The count is 2 for three
  // entries because the empty download is skipped without failing the import.
  EXPECT_EQ(call(s.fx, "import_staged_package", "{\"packageId\":" + quoted("  " + kId + " ") + "}"),
            "ok:\"Imported 2 file(s) from google drive (Team notes)\"");
  EXPECT_EQ(read_file(s.vault / "docs/notes/a.md"), "alpha");
  EXPECT_EQ(read_file(s.vault / "x _/b_c.md"), "beta");
  EXPECT_FALSE(fs::exists(s.vault / "e.md"));
  // The queue keeps the package's order and leaves out the skipped file.
  EXPECT_EQ(s.fx.state().indexer->queued_paths(),
            (std::vector<fs::path>{s.vault / "docs/notes/a.md", s.vault / "x _/b_c.md"}));
  auto seen = svc.service.seen();
  // One request for the description and three for the files; the empty one is still fetched.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/api/desktop/import/package/" + kId);
  EXPECT_EQ(seen[0].authorization, "Bearer token-user-1");
  // The session token goes to the description request only, since download addresses may belong to
  // another host.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].authorization, "") << seen[i].path;
  // A second import writes fresh copies beside the first; no temporary file stays behind.
  EXPECT_EQ(call(s.fx, "import_staged_package", "{\"packageId\":" + quoted(kId) + "}"),
            "ok:\"Imported 2 file(s) from google drive (Team notes)\"");
  EXPECT_EQ(read_file(s.vault / "docs/notes/a-1.md"), "alpha");
  for (const auto& entry : fs::recursive_directory_iterator(s.vault.path())) {
    // With position 0, rfind looks only at the start of the name, so 0 would mean that the name
    // begins with the prefix.
    EXPECT_NE(entry.path().filename().string().rfind(".lirvex-import-", 0), 0u) << entry.path();
  }
}

TEST(PackageImport, StopsAtTheFirstFailureAndKeepsWhatWasWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;  // built by `make`
    // Empty means that the import must succeed.
    std::string error;
    std::vector<std::string> written;
  };
  SignedInVault s;
  PackageService svc(s.fx);
  svc.file("ok", 200, "fine");
  svc.file("forbidden", 403, "<html>denied</html>");
  svc.file("empty", 200, "");
  // In the first case both the path and the name are "..", so there is nothing to fall back to:
  // ok.md stays and z.md is not reached. The second case has a usable name and lands at the
  // vault's top.
  const std::vector<Case> cases = {
      {"unsafe path", {svc.entry("ok.md", "ok.md", "ok"), svc.entry("..", "..", "ok"), svc.entry("z.md", "z.md", "ok")},
       "Unsafe path for ..", {"ok.md"}},
      {"climbing path falls back to the name", {svc.entry("n.md", "..\\..\\n.md", "ok")}, "", {"n.md"}},
      {"download refused", {svc.entry("f.md", "f.md", "forbidden")}, "Download failed (403 Forbidden)", {}},
      {"only empty files", {svc.entry("e.md", "sub/e.md", "empty")}, "No files could be written to the vault", {}},
      {"no files", {}, "Import package has no files", {}},
      {"download elsewhere over plain http",
       {"{\"name\":\"p.md\",\"rel_path\":\"p.md\",\"download_url\":\"http://storage.example/p.md\"}"},
       "Unsafe download address for p.md", {}},
  };
  for (const auto& c : cases) {
    TempDir vault;
    // The app outlives the cases, so the stored setting and the cached root must both move to the
    // new folder.
    ASSERT_TRUE(s.fx.state().db()->set_setting("vault_root", vault.path().string()).ok());
    s.fx.cache_vault_root(vault.path().string());
    svc.package(c.entries);
    std::string answer = call(s.fx, "import_staged_package", "{\"packageId\":" + quoted(kId) + "}");
    if (c.error.empty()) {
      EXPECT_EQ(answer.rfind("ok:", 0), 0u) << c.name << ": " << answer;
    } else {
      EXPECT_EQ(answer, "err:" + c.error) << c.name;
    }
    // Directory order is unspecified; comparing without sorting works because no case writes more
    // than one file.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(vault.path())) {
      if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(vault.path()).string());
    }
    EXPECT_EQ(files, c.written) << c.name;
  }
}

TEST(PackageImport, RefusesBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string id;
    bool signed_in;
    // nullopt leaves the setting unwritten, which must give the same answer as an empty one.
    std::optional<std::string> vault_root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"31 digits", kId.substr(1), true, "/tmp", "Invalid package id"},
      {"other characters", kId.substr(1) + "g", true, "/tmp", "Invalid package id"},
      {"no vault folder", kId, true, std::nullopt, "Choose a vault folder first"},
      {"empty vault folder", kId, true, "", "Choose a vault folder first"},
      {"signed out", kId, false, "/tmp", "Your session ended. Sign in again to use cloud."},
  };
  for (const auto& c : cases) {
    AppFixture fx;
    PackageService svc(fx);
    if (c.signed_in) testsupport::sign_in(fx, "user-1");
    if (c.vault_root) {
      ASSERT_TRUE(fx.state().db()->set_setting("vault_root", *c.vault_root).ok());
    }
    EXPECT_EQ(call(fx, "import_staged_package", "{\"packageId\":" + quoted(c.id) + "}"), "err:" + c.error) << c.name;
    EXPECT_TRUE(svc.service.seen().empty()) << c.name;
  }
  // Upper-case hyphenated ids are valid.
  SignedInVault s;
  PackageService svc(s.fx);
  // The 404 shows that the id was accepted, as a request was made. The body has 6 + 300 + 7 = 313
  // characters, and the error carries the first 200.
  svc.package_status = 404;
  svc.package_body = "<html>" + std::string(300, 'n') + "</html>";
  EXPECT_EQ(call(s.fx, "import_staged_package", R"({"packageId":"0123ABCD-4567-89AB-CDEF-0123456789AB"})"),
            "err:Could not load import package: " + svc.package_body.substr(0, 200));
}

TEST(PackageImport, ErrorsNeverShowSignedAddresses) {
  SignedInVault s;
  PackageService svc(s.fx);
  svc.package({svc.entry("p.md", "p.md", "redirect")});
  std::string answer = call(s.fx, "import_staged_package", "{\"packageId\":" + quoted(kId) + "}");
  // Scheme, host and port remain, while path and query are gone. The redirect names no port; 21 is
  // the FTP default.
  EXPECT_EQ(answer, "err:redirect to an unsupported address: ftp://storage.example:21");
}

TEST(PackageImport, LinksImportOnlyAfterTheUserAgrees) {
  // Each round builds a new app, so questions, events and requests count from zero.
  for (bool agree : {false, true}) {
    SignedInVault s;
    PackageService svc(s.fx);
    svc.package({svc.entry("a.md", "a.md", "a")});
    svc.file("a", 200, "alpha");
    s.fx.dialogs->answer_confirm(agree);
    app::handle_deep_link(s.fx.app, "lirvex://vault-import?package_id=" + kId);
    // The file count and label come from the description, so it is fetched before the question is
    // asked, and refusing still leaves one recorded request.
    EXPECT_EQ(s.fx.dialogs->questions(),
              (std::vector<std::string>{
                  "Import into your vault: Import 1 file(s) from google drive (Team notes) into your vault folder?"}));
    auto events = s.fx.events->events();
    ASSERT_EQ(events.size(), 1u);
    if (agree) {
      EXPECT_EQ(events[0].first, "desktop-vault-import-complete");
      EXPECT_EQ(events[0].second, R"x({"count":1,"note":"Imported 1 file(s) from google drive (Team notes)"})x");
      EXPECT_EQ(read_file(s.vault / "a.md"), "alpha");
    } else {
      EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"desktop-vault-import-error", "\"Import cancelled\""}));
      EXPECT_FALSE(fs::exists(s.vault / "a.md"));
      EXPECT_EQ(svc.service.seen().size(), 1u);  // the description only
    }
    EXPECT_FALSE(s.fx.window->calls().empty());
  }
  // The link's id is taken as it is: surrounding spaces make it invalid.
  SignedInVault s;
  // A plus sign in a query decodes to a space. The command trims such padding, the link handler
  // does not.
  app::handle_deep_link(s.fx.app, "lirvex://vault-import?package_id=+" + kId + "+");
  EXPECT_EQ(s.fx.events->events(),
            (std::vector<std::pair<std::string, std::string>>{{"desktop-vault-import-error", "\"Invalid package id\""}}));
}

}  // namespace
