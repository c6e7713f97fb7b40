// A switch of account (sign-out, sign-in to another account) waits for the old watcher's last flush, which
// may walk large folders: it runs off the window's thread, and the window's commands answer meanwhile.
#include "account/home.h"
#include "app/dispatcher.h"
#include "platform/folder_events.h"
#include "support/app_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Holds a watcher thread at its end: once asked to stop, it goes on (to its last flush) only when the test
// lets it, as a last flush that walks a large folder would keep it. Bounded, so that a switch which waits
// for it on the test's own thread ends the test with a failure instead of a hang.
class HeldEnd {
 public:
  static constexpr auto kBound = 20s;

  void watching() { set(watching_); }
  void asked() { set(asked_); }
  void release() { set(released_); }
  bool wait_watching() { return wait(watching_, 60s); }
  bool wait_asked() { return wait(asked_, 60s); }
  bool is_asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void hold() { wait(released_, kBound); }

 private:
  void set(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  bool wait(bool& flag, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return flag; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool watching_ = false, asked_ = false, released_ = false;
};

class HeldEndEvents : public platform::FolderEvents {
 public:
  HeldEndEvents(std::unique_ptr<platform::FolderEvents> real, HeldEnd& held) : real_(std::move(real)), held_(held) {}
  util::Status watch(const fs::path& root) override { return real_->watch(root); }
  platform::FolderEvent next(std::chrono::milliseconds timeout) override {
    held_.watching();
    platform::FolderEvent ev = real_->next(timeout);
    if (held_.is_asked()) held_.hold();
    return ev;
  }
  void interrupt() override {
    held_.asked();
    real_->interrupt();
  }

 private:
  std::unique_ptr<platform::FolderEvents> real_;
  HeldEnd& held_;
};

void prepare_account(const std::string& user_id, const fs::path& vault) {
  auto db = account::open_user_database(user_id);
  ASSERT_TRUE(db.ok()) << db.error();
  fs::create_directories(vault);
  ASSERT_TRUE(db.value()->set_setting("vault_root", vault.string()).ok());
}

std::string text(const util::Result<std::string>& a) { return a.ok() ? "ok:" + a.value() : "err:" + a.error(); }

}  // namespace

TEST(AccountSwitch, WindowCommandsAnswerWhileTheOldWatcherFinishes) {
  struct Case {
    const char* name;
    // Starts the switch the way the application does; the outcome goes to `done`.
    std::function<void(testsupport::AppFixture&, app::Dispatcher&, std::promise<std::string>& done)> start;
    std::optional<std::string> user_after;
  };
  const Case cases[] = {
      {"sign-out",
       [](testsupport::AppFixture&, app::Dispatcher& d, std::promise<std::string>& done) {
         ASSERT_TRUE(d.dispatch("logout", util::Json::object(),
                                [&done](util::Result<std::string> a) { done.set_value(text(a)); }));
       },
       std::nullopt},
      // A sign-in link is handled on a runtime task.
      {"sign-in to another account",
       [](testsupport::AppFixture& fx, app::Dispatcher&, std::promise<std::string>& done) {
         fx.app.runtime->spawn([&fx, &done] {
           auto switched = fx.state().activate_user_workspace("user-2");
           done.set_value(switched.ok() ? "ok:null" : "err:" + switched.error());
         });
       },
       "user-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldEnd held;  // outlives the fixture, whose watcher thread uses it to the end
    testsupport::AppFixture fx;
    fx.state().watch_events = [&held](platform::SkipFolder skip)
        -> util::Result<std::unique_ptr<platform::FolderEvents>> {
      auto real = platform::open_folder_events(std::move(skip));
      if (!real) return std::move(real).take_error();
      return std::unique_ptr<platform::FolderEvents>(new HeldEndEvents(std::move(*real), held));
    };
    prepare_account("user-1", fx.home() / "Vault1");
    prepare_account("user-2", fx.home() / "Vault2");
    fx.activate("user-1");
    ASSERT_TRUE(held.wait_watching());
    const account::WorkspaceView before = fx.state().workspace->view();
    app::Dispatcher dispatcher(fx.app);

    std::promise<std::string> done;
    std::future<std::string> outcome = done.get_future();
    c.start(fx, dispatcher, done);
    ASSERT_TRUE(held.wait_asked());

    // The switch waits for the old watcher; the window's own commands answer meanwhile.
    for (const char* command : {"get_vault_path", "get_session", "list_watch_folders", "list_files",
                                "get_indexer_status"}) {
      auto answer = std::make_shared<std::promise<std::string>>();
      std::future<std::string> answered = answer->get_future();
      ASSERT_TRUE(dispatcher.dispatch(command, util::Json::object(),
                                      [answer](util::Result<std::string> a) { answer->set_value(text(a)); }));
      ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << command;
      const std::string got = answered.get();
      EXPECT_EQ(got.rfind("ok:", 0), 0u) << command << " " << got;
    }
    // Readers still see the account being left; nothing new may act on it.
    const account::WorkspaceView during = fx.state().workspace->view();
    EXPECT_EQ(during.generation, before.generation);
    EXPECT_EQ(during.user_id, std::optional<std::string>("user-1"));
    EXPECT_FALSE(fx.state().workspace->hold(before.generation).has_value());
    EXPECT_FALSE(fx.state().workspace->is_current(before.generation));
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout) << "the switch did not wait for the watcher";

    held.release();
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "ok:null");
    const account::WorkspaceView after = fx.state().workspace->view();
    EXPECT_GT(after.generation, before.generation);
    EXPECT_EQ(after.user_id, c.user_after);
    EXPECT_EQ(fx.state().indexer->db(), after.db);
    EXPECT_TRUE(fx.state().workspace->hold(after.generation).has_value());
  }
}
