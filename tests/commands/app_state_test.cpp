#include "account/home.h"
#include "commands/app_state.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Prepares an account database with the given vault folder and watch folders.
void prepare_account(const std::string& user_id, const std::optional<fs::path>& vault,
                     const std::vector<fs::path>& watch = {}) {
  auto db = account::open_user_database(user_id, testsupport::db_options());
  ASSERT_TRUE(db.ok()) << db.error();
  if (vault) {
    fs::create_directories(*vault);
    ASSERT_TRUE(db.value()->set_setting("vault_root", vault->string()).ok());
  }
  for (const auto& w : watch) fs::create_directories(w);
  if (!watch.empty()) {
    ASSERT_TRUE(db.value()->set_watch_roots(watch).ok());
  }
}

void expect_one_database(commands::AppState& state, const db::DatabasePtr& expected) {
  EXPECT_EQ(state.db(), expected);
  EXPECT_EQ(state.indexer->db(), expected);
  EXPECT_EQ(state.cloud->db(), expected);
}

TEST(AppState, SignInSwitchesEverythingToTheAccount) {
  testsupport::AppFixture fx;
  fs::path vault = fx.home() / "Vault";
  prepare_account("user-1", vault, {fx.home() / "Watched"});
  uint64_t gen = fx.state().watchers.generation();

  fx.activate("user-1");

  auto& state = fx.state();
  ASSERT_NE(state.db(), state.meta_db);
  expect_one_database(state, state.db());
  EXPECT_EQ(state.vault_root(), std::optional<std::string>(vault.string()));
  EXPECT_EQ(state.meta_db->get_setting("active_user_id").value(), std::optional<std::string>("user-1"));
  EXPECT_GT(fx.state().watchers.generation(), gen);
}

// Files that reached an account's folders while another account was active (added, pulled, dropped in with no
// watcher for them) are queued when it signs in again, as a start would queue them.
TEST(AppState, SignInQueuesTheAccountsFoldersAsAStartDoes) {
  testsupport::AppFixture fx;
  const fs::path vault_a = fx.home() / "VaultA", watch_a = fx.home() / "WatchA";
  prepare_account("user-a", vault_a, {watch_a});
  prepare_account("user-b", fx.home() / "VaultB");
  fx.activate("user-a");
  fx.activate("user-b");
  testsupport::write_file(vault_a / "added.md", "# added while away\n");
  testsupport::write_file(vault_a / "_from_cloud" / "d1_pulled.md", "pulled while away");
  testsupport::write_file(watch_a / "notes.txt", "dropped while away");

  fx.activate("user-a");
  const auto queued = fx.state().indexer->queued_paths();
  const std::set<fs::path> got(queued.begin(), queued.end());
  EXPECT_EQ(got, (std::set<fs::path>{vault_a / "added.md", vault_a / "_from_cloud" / "d1_pulled.md",
                                      watch_a / "notes.txt"}));
}

// A switch to an account without folders must not leave the previous account's watchers feeding the indexer.
TEST(AppState, SignInToAnAccountWithoutFoldersStopsTheOldWatchers) {
  testsupport::AppFixture fx;
  prepare_account("with-folders", fx.home() / "VaultA");
  prepare_account("empty", std::nullopt);
  fx.activate("with-folders");
  uint64_t gen = fx.state().watchers.generation();

  fx.activate("empty");

  EXPECT_GT(fx.state().watchers.generation(), gen);
  EXPECT_EQ(fx.state().watchers.running(), 0u);
  EXPECT_FALSE(fx.state().vault_root().has_value());
  expect_one_database(fx.state(), fx.state().db());
}

TEST(AppState, FailedSignInChangesNothing) {
  testsupport::AppFixture fx;
  // A file where the account's folder belongs makes its database impossible to open.
  testsupport::write_file(account::user_dir("blocked"), "not a folder");
  auto status = fx.state().activate_user_workspace("blocked");
  EXPECT_FALSE(status.ok());
  expect_one_database(fx.state(), fx.state().meta_db);
  EXPECT_FALSE(fx.state().meta_db->get_setting("active_user_id").value().has_value());
}

// After sign-out nothing the old watchers collected may be indexed into the meta database.
TEST(AppState, SignOutStopsWatchersBeforeTheMetaDatabaseTakesOver) {
  testsupport::AppFixture fx;
  fs::path vault = fx.home() / "Vault";
  prepare_account("user-1", vault);
  fx.activate("user-1");
  testsupport::write_file(vault / "fresh.md", "# Fresh\n\nwritten just before sign-out\n");
  uint64_t gen = fx.state().watchers.generation();

  fx.state().clear_workspace_view();

  EXPECT_GT(fx.state().watchers.generation(), gen);
  EXPECT_EQ(fx.state().watchers.running(), 0u);
  expect_one_database(fx.state(), fx.state().meta_db);
  EXPECT_FALSE(fx.state().vault_root().has_value());
  // The watcher thread was joined after its last flush (running() is 0): nothing can be queued any more.
  EXPECT_TRUE(fx.state().indexer->queued_paths().empty());
  auto files = fx.state().meta_db->all_files_unfiltered();
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files.value().empty());
}

}  // namespace
