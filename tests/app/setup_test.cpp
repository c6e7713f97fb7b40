#include "account/home.h"
#include "app/deep_links.h"
#include "app/setup.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "support/wait_until.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <regex>

namespace fs = std::filesystem;

namespace {

// A set-up on a temporary HOME. Every worker thread it starts has ended before the test does: one still
// loading its model when the process exits would be cut off in the middle of its work.
struct Startup {
  testsupport::TempDir home;
  testsupport::ScopedEnv env{"HOME", home.path().c_str()};
  testsupport::ScopedEnv api{"LIRVEX_API_URL", "http://127.0.0.1:9"};
  commands::AppHandle app;
  std::vector<std::weak_ptr<indexer::worker::IndexerHandle>> workers;

  util::Status run() {
    app = commands::AppHandle{};
    app.runtime = std::make_shared<runtime::Runtime>(1, 1);
    auto status = app::setup_state(app, testsupport::embedder());
    if (app.state) workers.push_back(app.state->indexer);
    app.runtime->drain();  // the warm start's walk
    return status;
  }
  ~Startup() {
    if (app.state) app.state->watchers.stop();
    for (const auto& worker : workers) {
      if (auto handle = worker.lock()) handle->request_stop();
    }
    app = commands::AppHandle{};
    EXPECT_TRUE(testsupport::wait_until([&] {
      return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w.expired(); });
    }));
  }
  db::DatabasePtr meta() { return db::Database::open(account::meta_db_path(), testsupport::db_options()).value(); }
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
        const auto status = app::setup_state(s.app, testsupport::embedder());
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
  auto account_db = account::open_user_database("user-7", testsupport::db_options()).value();
  fs::path vault = s.home / "Vault", watched = s.home / "Watched";
  testsupport::write_file(vault / "a.md", "# A\n");
  testsupport::write_file(watched / "b.md", "# B\n");
  ASSERT_TRUE(account_db->set_setting("vault_root", vault.string()).ok());
  ASSERT_TRUE(account_db->set_watch_roots({watched}).ok());

  ASSERT_TRUE(s.run().ok());

  auto& state = *s.app.state;
  EXPECT_NE(state.db(), state.meta_db);
  EXPECT_EQ(state.indexer->db(), state.db());
  EXPECT_EQ(state.cloud->db(), state.db());
  EXPECT_FALSE(state.vault_root().has_value());
  EXPECT_EQ(state.watchers.generation(), 1u) << "the watch folders are watched";
}

// A note writer killed before its rename leaves a hidden temporary named after its process id; the next
// start removes it from the vault and watch folders, and keeps the temporary of a writer still at work.
TEST(Setup, TemporariesOfKilledWritersAreRemovedAtStart) {
  Startup s;
  fs::create_directories(account::lirvex_home());
  ASSERT_TRUE(s.meta()->set_setting("active_user_id", "user-7").ok());
  auto account_db = account::open_user_database("user-7", testsupport::db_options()).value();
  const fs::path watched = s.home / "Watched";
  fs::create_directories(watched / "deep");
  ASSERT_TRUE(account_db->set_watch_roots({watched}).ok());

  // The shell writes as the process it stays (exec keeps the id), and is then killed.
  const std::string folder = (watched / "deep").string();
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::execl("/bin/sh", "sh", "-c", "printf part > \"$1/.note.md.tmp-$$-0\"; exec sleep 60", "sh", folder.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const fs::path left = watched / "deep" / (".note.md.tmp-" + std::to_string(writer) + "-0");
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(left) == "part"; }));
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  const fs::path working = watched / (".other.md.tmp-" + std::to_string(::getpid()) + "-0");
  testsupport::write_file(working, "in progress");

  ASSERT_TRUE(s.run().ok());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(working));
}

// The one thread of the blocking pool, kept busy until release(): what set-up hands that pool waits meanwhile.
struct BusyBlockingPool {
  std::mutex gate;
  std::unique_lock<std::mutex> closed{gate};
  std::atomic<bool> busy{false};
  explicit BusyBlockingPool(runtime::Runtime& runtime) {
    runtime.spawn_blocking([this] {
      busy = true;
      std::lock_guard wait(gate);
    });
    EXPECT_TRUE(testsupport::wait_until([this] { return busy.load(); }));
  }
  void release() { closed.unlock(); }
};

// A recorded account with a watch folder holding one note; set up with the blocking pool held.
struct HeldWarmStart {
  Startup s;
  fs::path watched = s.home / "Watched";
  std::optional<BusyBlockingPool> pool;
  HeldWarmStart() {
    fs::create_directories(account::lirvex_home());
    EXPECT_TRUE(s.meta()->set_setting("active_user_id", "user-7").ok());
    auto account_db = account::open_user_database("user-7", testsupport::db_options()).value();
    testsupport::write_file(watched / "b.md", "# B\n");
    EXPECT_TRUE(account_db->set_watch_roots({watched}).ok());
  }
  util::Status run() {
    s.app = commands::AppHandle{};
    s.app.runtime = std::make_shared<runtime::Runtime>(1, 1);
    pool.emplace(*s.app.runtime);
    auto status = app::setup_state(s.app, testsupport::embedder());
    if (s.app.state) s.workers.push_back(s.app.state->indexer);
    return status;
  }
  void release() {
    pool->release();
    s.app.runtime->drain();
  }
  ~HeldWarmStart() {
    if (pool && pool->closed.owns_lock()) release();
  }
};

// The walks of the warm start wait for a free thread of the blocking pool: the set-up, and so the window,
// does not wait for them.
TEST(Setup, WarmStartWalksAfterTheSetUpReturns) {
  HeldWarmStart w;
  // A temporary of a writer that no longer runs, which the warm start removes.
  const fs::path left = w.watched / ".b.md.tmp-999999999-0";
  testsupport::write_file(left, "part");
  ASSERT_TRUE(w.run().ok());
  EXPECT_TRUE(fs::exists(left)) << "the set-up walked the watch folder itself";
  EXPECT_EQ(w.s.app.state->watchers.generation(), 0u);
  EXPECT_EQ(w.s.app.state->indexer->status().queue_depth, 0u);

  w.release();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(w.s.app.state->watchers.generation(), 1u);
}

// A warm start that begins after the account was left walks nothing into the database now active.
TEST(Setup, WarmStartAfterAnAccountSwitchQueuesNothing) {
  HeldWarmStart w;
  ASSERT_TRUE(w.run().ok());
  auto& state = *w.s.app.state;
  state.clear_workspace_view();
  ASSERT_EQ(state.indexer->db(), state.meta_db);

  w.release();
  ASSERT_TRUE(testsupport::wait_until([&] { return state.indexer->status().idle; }));
  auto row = state.meta_db->get_file_by_path((w.watched / "b.md").string());
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row.value().has_value()) << "the old account's watch folder went into the meta database";
  EXPECT_EQ(state.indexer->status().indexed_count, 0u);
}

TEST(Setup, NoWatchFoldersStartsNoWatcher) {
  Startup s;
  ASSERT_TRUE(s.run().ok());
  EXPECT_EQ(s.app.state->watchers.generation(), 0u);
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
  std::vector<std::string> args = {"lirvex:/x",  "--flag", "lirvex://auth/callback?code=1", "https://x", "lirvex:",
                                   "LIRVEX://x", "Lirvex://auth/callback?code=3", "lirvex:vault-import?package_id=2",
                                   "lirvexx://y", "LIRVEX:"};
  // The scheme is compared without regard to case, as URL schemes are.
  EXPECT_EQ(app::deep_links_in_args(args, "lirvex"),
            (std::vector<std::string>{"lirvex://auth/callback?code=1", "LIRVEX://x", "Lirvex://auth/callback?code=3",
                                      "lirvex:vault-import?package_id=2"}));
}

}  // namespace
