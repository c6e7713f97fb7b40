#include "account/home.h"
#include "app/deep_links.h"
#include "app/setup.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace fs = std::filesystem;

namespace {

// A set-up on a temporary HOME; the worker thread it starts is asked to stop at the end.
struct Startup {
  testsupport::TempDir home;
  testsupport::ScopedEnv env{"HOME", home.path().c_str()};
  testsupport::ScopedEnv api{"LIRVEX_API_URL", "http://127.0.0.1:9"};
  commands::AppHandle app;

  util::Status run() {
    app = commands::AppHandle{};
    app.runtime = std::make_shared<runtime::Runtime>(1, 1);
    return app::setup_state(app);
  }
  ~Startup() {
    commands::stop_watchers();
    if (app.state) app.state->indexer->request_stop();
  }
  db::DatabasePtr meta() { return db::Database::open(account::meta_db_path()).value(); }
};

TEST(Setup, FirstStartCreatesHomeMetaDatabaseAndDeviceId) {
  Startup s;
  ASSERT_TRUE(s.run().ok());
  EXPECT_TRUE(fs::exists(account::meta_db_path()));
  auto& state = *s.app.state;
  EXPECT_EQ(state.db(), state.meta_db);
  EXPECT_EQ(state.indexer->db(), state.meta_db);
  EXPECT_EQ(state.cloud->db(), state.meta_db);
  EXPECT_FALSE(state.vault_root().has_value());
  EXPECT_TRUE(std::regex_match(state.device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << state.device_id;
  EXPECT_EQ(state.cloud->device_id(), state.device_id);
  std::string first = state.device_id;
  s.app.state->indexer->request_stop();
  ASSERT_TRUE(s.run().ok());
  EXPECT_EQ(s.app.state->device_id, first);
}

TEST(Setup, EmptyDeviceIdIsKept) {
  Startup s;
  fs::create_directories(account::lirvex_home());
  ASSERT_TRUE(s.meta()->set_setting("device_id", "").ok());
  ASSERT_TRUE(s.run().ok());
  EXPECT_EQ(s.app.state->device_id, "");
}

TEST(Setup, UnopenableMetaDatabaseIsFatal) {
  Startup s;
  // A folder where the meta database file belongs.
  fs::create_directories(account::meta_db_path());
  auto status = s.run();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("open meta db: \"", 0), 0u) << status.error();
  EXPECT_EQ(status.error().back(), '"');
  EXPECT_EQ(s.app.state, nullptr);
}

TEST(Setup, AWorkerThreadThatCannotStartIsFatal) {
  Startup s;
  ASSERT_EQ(::chmod(s.home.path().c_str(), 0777), 0);
  s.app.runtime = std::make_shared<runtime::Runtime>(1, 1);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        // No new thread for this user from here on; root is exempt from the limit, so become nobody first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        struct rlimit none {};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
        const auto status = app::setup_state(s.app);
        if (status.ok()) std::_Exit(4);
        std::_Exit(status.error() == "failed to spawn thread" && s.app.state == nullptr ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Signed out but an account recorded as active: its database is active, only its watch folders warm-start.
TEST(Setup, RecordedAccountWarmStartsOnlyItsWatchFolders) {
  Startup s;
  fs::create_directories(account::lirvex_home());
  ASSERT_TRUE(s.meta()->set_setting("active_user_id", "user-7").ok());
  auto account_db = account::open_user_database("user-7").value();
  fs::path vault = s.home / "Vault", watched = s.home / "Watched";
  testsupport::write_file(vault / "a.md", "# A\n");
  testsupport::write_file(watched / "b.md", "# B\n");
  ASSERT_TRUE(account_db->set_setting("vault_root", vault.string()).ok());
  ASSERT_TRUE(account_db->set_watch_roots({watched}).ok());
  uint64_t gen = watcher::WATCH_GEN.load();

  ASSERT_TRUE(s.run().ok());

  auto& state = *s.app.state;
  EXPECT_NE(state.db(), state.meta_db);
  EXPECT_EQ(state.indexer->db(), state.db());
  EXPECT_EQ(state.cloud->db(), state.db());
  EXPECT_FALSE(state.vault_root().has_value());
  EXPECT_GT(watcher::WATCH_GEN.load(), gen);
}

TEST(Setup, NoWatchFoldersStartsNoWatcher) {
  Startup s;
  uint64_t gen = watcher::WATCH_GEN.load();
  ASSERT_TRUE(s.run().ok());
  EXPECT_EQ(watcher::WATCH_GEN.load(), gen);
}

TEST(Setup, UnopenableAccountLeavesTheMetaDatabaseActive) {
  Startup s;
  fs::create_directories(account::lirvex_home());
  ASSERT_TRUE(s.meta()->set_setting("active_user_id", "broken").ok());
  testsupport::write_file(account::user_dir("broken"), "not a folder");
  ASSERT_TRUE(s.run().ok());
  EXPECT_EQ(s.app.state->db(), s.app.state->meta_db);
}

TEST(DeepLinks, OnlyLinksOfTheSchemeAfterTheProgramName) {
  std::vector<std::string> args = {"lirvex:/x", "--flag", "lirvex://auth/callback?code=1", "https://x", "lirvex:",
                                   "LIRVEX://x", "lirvex:vault-import?package_id=2"};
  EXPECT_EQ(app::deep_links_in_args(args, "lirvex"),
            (std::vector<std::string>{"lirvex://auth/callback?code=1", "lirvex:vault-import?package_id=2"}));
}

}  // namespace
