/*
 * Exercises the commands that choose the vault and the watched folders, together with the path
 * helpers they rest on. A test scripts the folder picker's answer, calls a command by name, then
 * compares the reply text with what reached the database, the cached vault root, the index queue
 * and the watchers. Being signed in matters throughout, since settings belong to the active
 * account and some commands refuse or answer empty without one. The last tests cover path
 * comparison and the decoding of picker answers without an application around them.
 */
#include "account/home.h"
#include "support/text_embedder.h"
#include "account/workspace.h"
#include "commands/command_call.h"
#include "commands/vault.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::AppFixture;
using testsupport::call;
using testsupport::quoted;
using testsupport::write_file;

// Returns the paths as text in the order the indexer gives them. The callers sort or search the
// result, so none of them relies on that order.
std::vector<std::string> queued(AppFixture& fx) {
  std::vector<std::string> out;
  for (const auto& p : fx.state().indexer->queued_paths()) out.push_back(p.string());
  return out;
}

// The folders are stored first, so the empty answers come from being signed out and not from an
// empty database.
TEST(VaultCommands, SignedOutAnswers) {
  AppFixture fx;
  ASSERT_TRUE(fx.state().db()->set_setting("vault_root", (fx.home() / "V").string()).ok());
  ASSERT_TRUE(fx.state().db()->set_watch_roots({fx.home() / "W"}).ok());
  EXPECT_EQ(call(fx, "list_watch_folders"), "ok:[]");
  EXPECT_EQ(call(fx, "get_vault_path"), "ok:null");
  EXPECT_EQ(call(fx, "pick_vault_folder"), "err:Sign in first");
  EXPECT_TRUE(fx.dialogs->titles().empty()) << "no picker is shown when signed out";
}

TEST(VaultCommands, PickVaultFolderMovesTheIndexToTheNewFolder) {
  AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  fs::path old_vault = fx.home() / "Old", vault = fx.home() / "New Vault";
  write_file(old_vault / "a.md", "a");
  write_file(vault / "b.md", "b");
  write_file(vault / "sub" / "c.txt", "c");
  auto db = fx.state().db();
  ASSERT_TRUE(db->set_setting("vault_root", old_vault.string()).ok());
  ASSERT_TRUE(db->upsert_file(testsupport::row("f-old", old_vault / "a.md")).ok());
  // This row names a file that was never written. It also lies under the old vault, and it is
  // counted there: the log line below expects 2 old-path rows and 0 missing ones.
  ASSERT_TRUE(db->upsert_file(testsupport::row("f-gone", old_vault / "gone.md")).ok());
  // Taken before any change, so that the restart of the watchers shows as a higher number later.
  uint64_t gen = fx.state().watchers.generation();

  // An empty answer stands for a cancelled picker. The command then succeeds with null and leaves
  // the stored vault alone.
  fx.dialogs->answer_folder(std::nullopt);
  EXPECT_EQ(call(fx, "pick_vault_folder"), "ok:null");
  EXPECT_EQ(db->get_setting("vault_root").value(), std::optional<std::string>(old_vault.string()));

  fx.dialogs->answer_folder(vault);
  // Capturing starts just before the change and ends right after it, which keeps the output of
  // other steps out of the text examined.
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(fx, "pick_vault_folder"),
            "ok:{\"path\":" + quoted(vault.string()) + ",\"shared_with_other_accounts\":false}");
  std::string err = testing::internal::GetCapturedStderr();
  // Watcher threads write lines of their own in between; the vault's is exactly one line.
  std::vector<std::string> vault_lines;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[vault]", 0) == 0) vault_lines.push_back(line);
  }
  EXPECT_EQ(vault_lines, std::vector<std::string>{"[vault] removed 2 old-path + 0 missing index rows"}) << err;
  EXPECT_EQ(fx.dialogs->titles().back(), "Choose vault folder");
  EXPECT_EQ(db->get_setting("vault_root").value(), std::optional<std::string>(vault.string()));
  EXPECT_EQ(fx.state().vault_root(), std::optional<std::string>(vault.string()));
  EXPECT_EQ(call(fx, "get_vault_path"), "ok:" + quoted(vault.string()));
  // The old rows are gone, and the files of the new vault are only queued at this point, so the
  // list is empty.
  EXPECT_EQ(call(fx, "list_files"), "ok:[]");
  auto q = queued(fx);
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::string>{(vault / "b.md").string(), (vault / "sub" / "c.txt").string()}));
  EXPECT_GT(fx.state().watchers.generation(), gen) << "watchers restarted";
  EXPECT_TRUE(fs::exists(old_vault / "a.md")) << "old files stay on disk";

  // The application's own folder is never a vault.
  fx.dialogs->answer_folder(account::lirvex_home() / "users");
  EXPECT_EQ(call(fx, "pick_vault_folder"), "err:That folder holds Lirvex's own data. Choose another folder.");
  // The refused choice must not have replaced the vault picked before it.
  EXPECT_EQ(db->get_setting("vault_root").value(), std::optional<std::string>(vault.string()));
}

TEST(VaultCommands, TheVaultPickerOpensAtTheVaultInUse) {
  AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  const fs::path vault = fx.home() / "Vault";
  fs::create_directories(vault);
  fx.dialogs->answer_folder(std::nullopt);
  EXPECT_EQ(call(fx, "pick_vault_folder"), "ok:null");
  fx.dialogs->answer_folder(vault);
  // This pick has to succeed, because it sets the vault at which the next picker is expected to
  // open. Only the start of the reply matters here.
  ASSERT_EQ(call(fx, "pick_vault_folder").rfind("ok:{", 0), 0u);
  fx.dialogs->answer_folder(std::nullopt);
  EXPECT_EQ(call(fx, "pick_vault_folder"), "ok:null");
  fx.dialogs->answer_folder(std::nullopt);
  EXPECT_EQ(call(fx, "add_watch_folder"), "ok:null");
  // No vault yet: the picker's own start (the home folder); then the vault in use; a watch folder is no vault.
  EXPECT_EQ(fx.dialogs->starts(), (std::vector<fs::path>{fs::path(), fs::path(), vault, fs::path()}));
}

TEST(VaultCommands, SharedVaultIsReportedForOtherAccountsOnly) {
  AppFixture fx;
  fs::path vault = fx.home() / "Shared";
  fs::create_directories(vault);
  {
    // The inner scope releases this handle on the other account's database before the account
    // under test signs in.
    auto other = account::open_user_database("other", testsupport::db_options());
    ASSERT_TRUE(other.ok());
    // The trailing "/" makes the stored text differ from the picked path, so a plain text
    // comparison would miss that the vault is shared.
    ASSERT_TRUE(other.value()->set_setting("vault_root", vault.string() + "/").ok());
  }
  testsupport::sign_in(fx, "me");
  fx.dialogs->answer_folder(vault);
  EXPECT_EQ(call(fx, "pick_vault_folder"),
            "ok:{\"path\":" + quoted(vault.string()) + ",\"shared_with_other_accounts\":true}");

  // The account's own setting never makes it true.
  fs::path only = fx.home() / "Only";
  fs::create_directories(only);
  ASSERT_TRUE(account::open_user_database("other", testsupport::db_options()).value()->set_setting("vault_root", only.string()).ok());
  // The first argument is the account to leave out. "other" is the only account using this folder,
  // so leaving it out gives false, while leaving out "me", or nobody, finds it.
  EXPECT_FALSE(commands::vault_used_by_other_accounts(std::string("other"), only));
  EXPECT_TRUE(commands::vault_used_by_other_accounts(std::string("me"), only));
  EXPECT_TRUE(commands::vault_used_by_other_accounts(std::nullopt, only));
  EXPECT_FALSE(commands::vault_used_by_other_accounts(std::string("me"), fx.home() / "Elsewhere"));
}

TEST(VaultCommands, AddWatchFolder) {
  AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  fs::path vault = fx.home() / "Docs" / "Vault";
  fs::create_directories(vault / "inner");
  // Only the cached root is set, not the stored one, so the refusals for the vault and its
  // subfolder depend on the cached value.
  fx.cache_vault_root(vault.string());
  fs::path w1 = fx.home() / "Watch1", w2 = fx.home() / "Watch2";
  write_file(w1 / "n.md", "n");
  fs::create_directories(w2);
  fs::create_directory_symlink(w1, fx.home() / "link-to-w1");
  write_file(fx.home() / "file.txt", "x");

  struct Case {
    const char* name;
    std::optional<fs::path> answer;
    std::string expected;
  };
  // The rows share one application and their order counts: the two "listed" rows need "first" to
  // have added Watch1. They get the path back as it was picked, but add no entry. A parent of the
  // vault is allowed, though a folder inside the vault is not.
  const Case cases[] = {
      {"cancelled", std::nullopt, "ok:null"},
      {"a file", fx.home() / "file.txt", "err:Not a folder"},
      {"missing", fx.home() / "nope", "err:Not a folder"},
      {"the vault", vault, "err:That folder is already your vault. Use Change folder instead."},
      {"inside the vault", vault / "inner", "err:That folder is already your vault. Use Change folder instead."},
      {"home folder", account::lirvex_home(), "err:That folder holds Lirvex's own data. Choose another folder."},
      {"first", w1, "ok:" + quoted(w1.string())},
      {"second", w2, "ok:" + quoted(w2.string())},
      {"listed, trailing slash", fs::path(w1.string() + "/"), "ok:" + quoted(w1.string() + "/")},
      {"listed, through a link", fx.home() / "link-to-w1", "ok:" + quoted((fx.home() / "link-to-w1").string())},
      {"parent of the vault", fx.home() / "Docs", "ok:" + quoted((fx.home() / "Docs").string())},
  };
  for (const auto& c : cases) {
    fx.dialogs->answer_folder(c.answer);
    EXPECT_EQ(call(fx, "add_watch_folder"), c.expected) << c.name;
    EXPECT_EQ(fx.dialogs->titles().back(), "Choose folder to index in place (not copied)");
  }
  // Five picks succeeded but only three folders are listed, because the trailing slash and the
  // link both lead to Watch1, which keeps its first spelling.
  EXPECT_EQ(call(fx, "list_watch_folders"),
            "ok:[" + quoted(w1.string()) + "," + quoted(w2.string()) + "," + quoted((fx.home() / "Docs").string()) +
                "]");
  auto q = queued(fx);
  // Searches for the one file instead of comparing the whole queue, as other paths may be queued
  // as well.
  EXPECT_NE(std::find(q.begin(), q.end(), (w1 / "n.md").string()), q.end());
}

// A sign-in that lands while a picker is open ends the command: nothing of it reaches the account now
// active, and the account it began for keeps its folders as they were.
TEST(VaultCommands, ASignInWhileThePickerIsOpenChangesNoAccount) {
  struct Case {
    const char* command;
  };
  for (const Case& c : {Case{"pick_vault_folder"}, Case{"add_watch_folder"}, Case{"add_folder_from_picker"}}) {
    SCOPED_TRACE(c.command);
    // Each command gets a fresh application, so an account switched in one round cannot affect the
    // next.
    AppFixture fx;
    testsupport::sign_in(fx, "user-1");
    const fs::path vault_a = fx.home() / "VaultA", chosen = fx.home() / "Chosen";
    write_file(vault_a / "a.md", "a");
    write_file(chosen / "c.md", "c");
    auto db_a = fx.state().db();
    // The vault is both stored and cached, so the first account is fully set up before the picker
    // opens.
    ASSERT_TRUE(db_a->set_setting("vault_root", vault_a.string()).ok());
    fx.cache_vault_root(vault_a.string());

    fx.dialogs->answer_folder(chosen);
    // Runs while the picker is open, so the active account changes after the command has begun and
    // before it receives the chosen folder.
    fx.dialogs->while_picking = [&] { testsupport::sign_in(fx, "user-2"); };
    EXPECT_EQ(call(fx, c.command), std::string("err:") + account::kWorkspaceChanged);

    auto db_b = fx.state().db();
    // If both handles were the same database, the checks below could not tell the two accounts
    // apart, so the test stops here.
    ASSERT_NE(db_b, db_a);
    EXPECT_EQ(db_b->vault_root(), std::nullopt);
    EXPECT_TRUE(db_b->watch_roots().empty());
    EXPECT_EQ(db_a->vault_root(), std::optional<std::string>(vault_a.string()));
    EXPECT_TRUE(db_a->watch_roots().empty());
    // The cached root must not carry over from the first account, or the second one would work on
    // a vault it never chose.
    EXPECT_EQ(fx.state().vault_root(), std::nullopt);
    EXPECT_TRUE(queued(fx).empty());
    EXPECT_EQ(fx.state().watchers.running(), 0u);
    // Nothing was copied into the first account's vault either.
    std::set<fs::path> in_vault;
    for (const auto& entry : fs::directory_iterator(vault_a)) in_vault.insert(entry.path().filename());
    EXPECT_EQ(in_vault, std::set<fs::path>{"a.md"});
  }
}

// Unlike picking a vault, adding a watch folder needs no account: the folder is kept in the meta
// database. Listing still answers empty while signed out.
TEST(VaultCommands, AddWatchFolderWorksSignedOutOnTheMetaDatabase) {
  AppFixture fx;
  fs::path w = fx.home() / "W";
  fs::create_directories(w);
  fx.dialogs->answer_folder(w);
  EXPECT_EQ(call(fx, "add_watch_folder"), "ok:" + quoted(w.string()));
  EXPECT_EQ(fx.state().meta_db->watch_roots(), std::vector<fs::path>{w});
  EXPECT_EQ(call(fx, "list_watch_folders"), "ok:[]");
}

TEST(VaultCommands, WatchFolderChangesWaitForTheOldWatchersLastFlush) {
  AppFixture fx;
  fs::path w1 = fx.home() / "W1", w2 = fx.home() / "W2";
  for (const auto& d : {w1, w2}) fs::create_directories(d);
  // Each change retires the running watcher and has waited for its end when it answers: never two at once.
  const struct {
    const char* command;
    std::string args;
    std::optional<fs::path> answer;
  } steps[] = {{"add_watch_folder", "{}", w1},
               {"add_watch_folder", "{}", w2},
               {"remove_watch_folder", R"({"path":)" + quoted(w1.string()) + "}", std::nullopt},
               {"add_watch_folder", "{}", w1}};
  // Removing a folder shows no picker, so that step scripts no answer.
  for (const auto& step : steps) {
    if (step.answer) fx.dialogs->answer_folder(*step.answer);
    ASSERT_EQ(call(fx, step.command, step.args).rfind("ok:", 0), 0u) << step.command;
    // One watcher covers the whole set of roots, so the count is 1 with two folders as well as
    // with one. A count of 2 would mean that the old watcher was still finishing when the command
    // answered.
    EXPECT_EQ(fx.state().watchers.running(), 1u) << step.command;
  }
}

TEST(VaultCommands, RemoveWatchFolderPrunesOnlyWhatLeftTheRoots) {
  AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  fs::path vault = fx.home() / "Vault", w1 = fx.home() / "W1", gone = fx.home() / "Gone";
  for (const auto& d : {vault, w1}) fs::create_directories(d);
  auto db = fx.state().db();
  ASSERT_TRUE(db->set_setting("vault_root", vault.string()).ok());
  // "Gone" is never created on disk, and W1 is listed twice on purpose, to test removal of a
  // missing folder and of duplicates.
  ASSERT_TRUE(db->set_watch_roots({w1, gone, w1}).ok());
  write_file(vault / "v.md", "v");
  write_file(w1 / "w.md", "w");
  ASSERT_TRUE(db->upsert_file(testsupport::row("v", vault / "v.md")).ok());
  ASSERT_TRUE(db->upsert_file(testsupport::row("w", w1 / "w.md")).ok());
  uint64_t gen = fx.state().watchers.generation();

  // A folder that no longer exists still goes, compared without its trailing "/".
  EXPECT_EQ(call(fx, "remove_watch_folder", R"({"path":)" + quoted(gone.string() + "//") + "}"), "ok:null");
  // Only the missing folder went. The duplicate entries for W1 are still there, as removal does
  // not tidy up the rest of the list.
  EXPECT_EQ(db->watch_roots(), (std::vector<fs::path>{w1, w1}));
  EXPECT_EQ(call(fx, "remove_watch_folder", R"({"path":"/not/listed"})"), "ok:null");
  EXPECT_EQ(db->watch_roots().size(), 2u);
  // Every entry naming the folder goes at once.
  EXPECT_EQ(call(fx, "remove_watch_folder", R"({"path":)" + quoted(w1.string() + "/") + "}"), "ok:null");
  EXPECT_TRUE(db->watch_roots().empty());
  // The row under W1 goes because no remaining root covers it, while the row under the vault
  // stays. Only the index changes, and the file itself remains on disk.
  EXPECT_FALSE(db->get_file("w").value().has_value());
  EXPECT_TRUE(db->get_file("v").value().has_value());
  EXPECT_TRUE(fs::exists(w1 / "w.md"));
  // Three remove calls were made, and together they must raise the generation by at least three.
  EXPECT_GE(fx.state().watchers.generation(), gen + 3);
}

TEST(VaultCommands, RequireVault) {
  AppFixture fx;
  EXPECT_EQ(commands::require_vault(fx.state()).error(),
            "Choose a vault folder first (onboarding or Upload → Vault).");
  // An empty stored or cached folder is no folder.
  ASSERT_TRUE(fx.state().db()->set_vault_root("").ok());
  fx.cache_vault_root("");
  EXPECT_FALSE(commands::require_vault(fx.state()).ok());
  // The cached root is still empty here, so the stored one is used. Once a cached root is set it
  // wins over the stored one. The test creates neither folder, so being on disk is no condition.
  ASSERT_TRUE(fx.state().db()->set_vault_root("/stored").ok());
  EXPECT_EQ(commands::require_vault(fx.state()).value(), "/stored");
  fx.cache_vault_root("/cached");
  EXPECT_EQ(commands::require_vault(fx.state()).value(), "/cached");
}

TEST(VaultPaths, RootsEqual) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = (dir / "real").string(), link = (dir / "link").string();
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Repeated slashes, "." and trailing slashes do not count, even for paths that do not exist.
  // Links are followed where the folder exists, so "real" and "link" are equal. Letter case
  // counts, and a relative path never equals an absolute one.
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"/a/b", "/a/c", false},
      {"/a/b", "a/b", false},
      {"/gone/x///", "/gone/x", true},
      {"/gone/x", "/gone/X", false},
      {real, link, true},
      {real + "/", link, true},
      {real, (dir / "real" / ".." / "real").string(), true},
      {real, (dir / "missing").string(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::roots_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The swapped call checks that the result does not depend on the order of the arguments.
    EXPECT_EQ(commands::roots_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(VaultPaths, PathUnderAny) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct Case {
    fs::path path;
    std::vector<fs::path> roots;
    bool under;
  };
  // Whole path components are compared, so "/a/bc" is not under "/a/b" although the text begins
  // the same. A root is under itself, one matching root is enough, and an empty list matches
  // nothing. Links are resolved on both sides.
  const Case cases[] = {
      {"/a/b/c", {"/a/b"}, true},
      {"/a/b", {"/a/b"}, true},
      {"/a/b", {"/a/b/"}, true},
      {"/a/bc", {"/a/b"}, false},
      {"/a", {"/a/b"}, false},
      {"/x/y", {"/a", "/x"}, true},
      {"/x/y", {}, false},
      {dir / "link" / "sub", {dir / "real"}, true},
      {dir / "real" / "sub", {dir / "link"}, true},
      {dir / "real", {dir / "real" / "sub"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::path_under_any(c.path, c.roots), c.under) << c.path;
}

TEST(VaultPaths, PathFromDialog) {
  // A file URL becomes a path only if it names this machine, by no host or by "localhost". Its
  // escapes are then decoded, so "%2B" gives "+", and query and fragment are dropped. Another
  // host, another scheme or an escaped NUL leaves the text unchanged. "/odd/file:name" begins with
  // a slash and is already a path.
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/a/My Docs", "/Users/a/My Docs"},
      {"/odd/file:name", "/odd/file:name"},
      {"file:///Users/a/My%20Docs", "/Users/a/My Docs"},
      {"file://localhost/tmp/x%2By", "/tmp/x+y"},
      {"FILE:///tmp/a?query#frag", "/tmp/a"},
      {"file:/tmp/b", "/tmp/b"},
      {"file://server/share/x", "file://server/share/x"},
      {"file:///tmp/%00nul", "file:///tmp/%00nul"},
      {"https://example.com/a", "https://example.com/a"},
      {"relative/path", "relative/path"},
  };
  for (const auto& [answer, path] : cases) EXPECT_EQ(commands::path_from_dialog(answer).string(), path) << answer;
}

}  // namespace
