/*
 * Checks that the command dispatcher decodes arguments, runs a command on the right thread and
 * hands its answer back exactly once. A test calls dispatch with a name, parsed JSON and a reply
 * callback; the callback stores the answer in a local collector, which the test waits on. Once the
 * first answer is in, the runtime is drained before answers are counted, so that a late second one
 * would show up. The last two tests build small tables from bodies that throw, return nothing or
 * block, while the others use the built-in table.
 */
#include "app/dispatcher.h"
#include "support/app_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Answer = util::Result<std::string>;

// Collects every answer of one call; the test then checks there was exactly one.
struct Calls {
  // Guards both vectors, because a reply may arrive on a runtime thread while the test thread is
  // reading.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Answer> answers;
  // The thread that delivered the answer at the same index; both vectors grow together under the
  // lock.
  std::vector<std::thread::id> threads;

  // The callback keeps a bare pointer to this object, so the object has to outlive an accepted
  // command. The users below see to that by draining the runtime before their Calls goes out of
  // scope.
  app::Reply reply() {
    return [this](Answer a) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  // Returns a copy of the first answer and leaves the vector alone, so the caller can still count
  // the answers afterwards.
  Answer wait_one() {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so an answer already given during dispatch, as with
    // a main-thread command, returns at once. The ten seconds matter only when no answer comes.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return !answers.empty(); });
    if (answers.empty()) return util::err("no answer");
    return answers.front();
  }
};

// Runs one command to its end and returns its answer. A name the dispatcher refuses gives "<not
// accepted>", which keeps it apart from an error reported by the command itself.
Answer call(app::Dispatcher& d, testsupport::AppFixture& fx, const std::string& name, const std::string& args) {
  Calls calls;
  bool accepted = d.dispatch(name, util::Json::parse(args), calls.reply());
  if (!accepted) return util::err("<not accepted>");
  Answer a = calls.wait_one();
  // Lets remaining work finish before counting; without it a second answer could arrive after the
  // check, and into a collector that is already gone.
  fx.app.runtime->drain();
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.answers.size(), 1u) << name;
  return a;
}

// Folds success and failure into one string, so that a single comparison covers both the outcome
// and the wording. A value is JSON text, hence ok:null for an empty result and ok:"fast" with its
// quotes.
std::string text(const Answer& a) { return a.ok() ? "ok:" + a.value() : "err:" + a.error(); }

class DispatcherTest : public ::testing::Test {
 protected:
  testsupport::AppFixture fx;
  // Built from fx.app and therefore declared after fx: members are constructed in this order and
  // destroyed in reverse.
  app::Dispatcher dispatcher{fx.app};
};

// The whole command set with the way each one runs.
TEST_F(DispatcherTest, TableHoldsEveryCommandWithItsWayOfRunning) {
  using app::Runs;
  // A map, so the order of rows in the command table does not matter here. A new command, a
  // removed one or a changed way of running makes the comparison fail until this list follows.
  const std::map<std::string, Runs> expected = {
      {"get_session", Runs::task},
      {"get_app_version", Runs::main_thread},
      {"get_desktop_onboarding_done", Runs::task},
      {"get_vault_path", Runs::task},
      {"list_watch_folders", Runs::task},
      {"list_files", Runs::task},
      {"reindex_file", Runs::blocking},
      {"list_features", Runs::blocking},
      {"get_mcp_install_status", Runs::task},
      {"install_mcp_client", Runs::blocking},
      {"start_mcp_server", Runs::main_thread},
      {"get_mcp_config", Runs::main_thread},
      {"cancel_cloud_sync", Runs::main_thread},
      {"add_paths_to_vault", Runs::blocking},
      {"get_indexer_status", Runs::main_thread},
      {"search_vault", Runs::blocking},
      {"reindex_errors", Runs::blocking},
      {"reveal_vault_file", Runs::task},
      {"rename_vault_file", Runs::task},
      {"logout", Runs::task},
      {"remove_watch_folder", Runs::task},
      {"check_for_updates", Runs::task},
      {"install_desktop_update", Runs::task},
      {"submit_desktop_onboarding", Runs::task},
      {"open_external_url", Runs::task},
      {"open_lirvex_web", Runs::task},
      {"pick_vault_folder", Runs::task},
      {"add_watch_folder", Runs::task},
      {"add_folder_from_picker", Runs::task},
      {"add_files_from_picker", Runs::task},
      {"delete_file", Runs::task},
      {"install_feature", Runs::blocking},
      {"import_youtube_url", Runs::blocking},
      {"import_web_url", Runs::blocking},
      {"start_login", Runs::task},
      {"cloud_sync_now", Runs::task},
      {"cloud_pull_now", Runs::task},
      {"get_integration_status", Runs::task},
      {"import_staged_package", Runs::task},
  };
  std::map<std::string, Runs> actual;
  for (const auto& spec : app::command_table()) {
    // emplace reports false for a name already present. Without this check the map would swallow
    // the duplicate and the comparison below could still pass.
    EXPECT_TRUE(actual.emplace(std::string(spec.name), spec.runs).second) << "twice: " << spec.name;
  }
  EXPECT_EQ(actual, expected);
}

// Argument decoding: the first failing key in table order decides, with the exact page-facing text.
TEST_F(DispatcherTest, ArgumentErrorsNameKeyAndCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: decoding succeeds
  };
  // Row two shows the order: query is missing and topK is text, yet the error names query alone.
  // Absence and null differ for a required key, giving "missing required key" and "invalid type:
  // null". The optional reason may be absent or null, but a number there is still refused.
  // Arguments that are an array instead of an object count as having no keys.
  const Case cases[] = {
      {"search_vault", R"({"query":"a","mode":"keyword","topK":"10"})",
       "invalid args `topK` for command `search_vault`: invalid type: string \"10\", expected an unsigned integer"},
      {"search_vault", R"({"mode":"keyword","topK":"10"})",
       "invalid args `query` for command `search_vault`: command search_vault missing required key query"},
      {"search_vault", R"({"query":"a","mode":"keyword","topK":-1})",
       "invalid args `topK` for command `search_vault`: invalid value: integer `-1`, expected an unsigned integer"},
      {"search_vault", R"({"query":"a","mode":"keyword","topK":2.5})",
       "invalid args `topK` for command `search_vault`: invalid type: floating point `2.5`, expected an unsigned "
       "integer"},
      {"search_vault", R"({"query":null,"mode":"keyword","topK":3})",
       "invalid args `query` for command `search_vault`: invalid type: null, expected a string"},
      {"search_vault", R"({"query":"a","mode":"keyword","topK":3})", nullptr},
      {"submit_desktop_onboarding", R"({"aiTools":[],"skipped":true})", nullptr},
      {"submit_desktop_onboarding", R"({"reason":null,"audience":"me","aiTools":["x"],"referralSource":null,"skipped":false})",
       nullptr},
      {"submit_desktop_onboarding", R"({"aiTools":[]})",
       "invalid args `skipped` for command `submit_desktop_onboarding`: command submit_desktop_onboarding missing "
       "required key skipped"},
      {"submit_desktop_onboarding", R"({"reason":5,"aiTools":[],"skipped":true})",
       "invalid args `reason` for command `submit_desktop_onboarding`: invalid type: integer `5`, expected a string"},
      {"submit_desktop_onboarding", R"({"aiTools":"cursor","skipped":"yes"})",
       "invalid args `aiTools` for command `submit_desktop_onboarding`: invalid type: string \"cursor\", expected a "
       "sequence"},
      {"delete_file", R"({"fileId":"f","keepCloud":1})",
       "invalid args `keepCloud` for command `delete_file`: invalid type: integer `1`, expected a boolean"},
      {"delete_file", R"({"fileId":"f","keepCloud":false})", nullptr},
      {"add_paths_to_vault", R"({"paths":["/a",3]})",
       "invalid args `paths` for command `add_paths_to_vault`: invalid type: integer `3`, expected a string"},
      {"add_paths_to_vault", R"({"paths":{}})",
       "invalid args `paths` for command `add_paths_to_vault`: invalid type: a map, expected a sequence"},
      {"rename_vault_file", R"({"fileId":"f"})",
       "invalid args `newName` for command `rename_vault_file`: command rename_vault_file missing required key newName"},
      {"import_staged_package", R"({"package_id":"p"})",
       "invalid args `packageId` for command `import_staged_package`: command import_staged_package missing required "
       "key packageId"},
      {"install_feature", R"({"id":true})",
       "invalid args `id` for command `install_feature`: invalid type: boolean `true`, expected a string"},
      {"list_files", R"({"fileId":"ignored"})", nullptr},
      {"reveal_vault_file", "[]",
       "invalid args `fileId` for command `reveal_vault_file`: command reveal_vault_file missing required key fileId"},
  };
  for (const auto& c : cases) {
    Answer a = call(dispatcher, fx, c.command, c.args);
    if (c.error) {
      EXPECT_EQ(text(a), std::string("err:") + c.error) << c.command << " " << c.args;
    } else {
      // A decoded command may still fail for its own reasons, such as an unknown file, so just the
      // prefix is ruled out. rfind with position 0 matches at the start of the text and nowhere
      // else.
      EXPECT_TRUE(a.ok() || a.error().rfind("invalid args", 0) != 0) << c.command << " " << c.args << ": " << text(a);
    }
  }
}

// A change of case, a space at either end, a prefix or an empty name is enough for dispatch to
// return false, and then the reply must not be called.
TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Logout", "logout ", " logout", "LOGOUT", "plugin:logout", "", "log_out"}) {
    Calls calls;
    EXPECT_FALSE(dispatcher.dispatch(name, util::Json::object(), calls.reply())) << name;
    EXPECT_TRUE(calls.answers.empty());
  }
}

// Every command is reachable with valid arguments, answers once, and runs where the table says.
TEST_F(DispatcherTest, EveryCommandAnswersOnceWhereTheTableSays) {
  // One object carries the keys of the whole table. That works because keys a command does not
  // know are ignored, as the list_files case above shows with its fileId.
  const util::Json args = util::Json::parse(R"({"path":"/nowhere","fileId":"none","client":"none","paths":[],
      "query":"q","mode":"keyword","topK":1,"downloadUrl":"","aiTools":[],"skipped":true,"url":"",
      "keepCloud":false,"id":"none","packageId":"none","newName":"n"})");
  // Pickers answer "cancelled", the opener is a fake and service calls meet a closed local port.
  for (const auto& spec : app::command_table()) {
    std::string name(spec.name);
    Calls calls;
    ASSERT_TRUE(dispatcher.dispatch(name, args, calls.reply())) << name;
    Answer a = calls.wait_one();
    fx.app.runtime->drain();
    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(calls.answers.size(), 1u) << name;
    EXPECT_TRUE(a.ok() || a.error().rfind("invalid args", 0) != 0) << name << ": " << text(a);
    // A main-thread command answers inside dispatch, on the thread that called it. Task and
    // blocking commands must answer from another thread; this check does not tell those two apart.
    bool on_caller = calls.threads.front() == std::this_thread::get_id();
    EXPECT_EQ(on_caller, spec.runs == app::Runs::main_thread) << name;
  }
}

TEST_F(DispatcherTest, SessionCommandsAnswerSignedOut) {
  EXPECT_EQ(text(call(dispatcher, fx, "get_session", "{}")), R"(ok:{"email":null,"logged_in":false,"user_id":null})");
  EXPECT_EQ(text(call(dispatcher, fx, "get_app_version", "{}")), "ok:\"0.1.27\"");
  EXPECT_EQ(text(call(dispatcher, fx, "cancel_cloud_sync", "{}")), "ok:null");
  // The command answers null whatever it did, so its effect is read from the flag itself.
  EXPECT_TRUE(fx.state().cloud->cancel_flag().load());
}

TEST_F(DispatcherTest, LogoutTwicePointsEverythingAtTheMetaDatabase) {
  fx.activate("user-1");
  // Makes sure that activation really switched databases; otherwise the equalities after logout
  // would hold without logout doing anything.
  ASSERT_NE(fx.state().db(), fx.state().meta_db);
  // The second round starts signed out and must end in the same state as the first, so logout can
  // be repeated.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(call(dispatcher, fx, "logout", "{}")), "ok:null");
    EXPECT_EQ(fx.state().db(), fx.state().meta_db);
    EXPECT_EQ(fx.state().indexer->db(), fx.state().meta_db);
    EXPECT_EQ(fx.state().cloud->db(), fx.state().meta_db);
    EXPECT_FALSE(fx.state().vault_root().has_value());
    auto active = fx.state().meta_db->get_setting("active_user_id");
    ASSERT_TRUE(active.ok());
    // The setting must still be stored after logout: a missing one would be nullopt and compare
    // unequal to an optional that holds a string.
    EXPECT_EQ(active.value(), std::optional<std::string>(""));
  }
}

TEST_F(DispatcherTest, ImportBodiesAreTheRealCommands) {
  // Without a vault folder the import answers before any network access.
  EXPECT_EQ(text(call(dispatcher, fx, "import_web_url", R"({"url":"https://example.com/"})")),
            "err:Choose a vault folder first");
}

// Bodies that fail unexpectedly still answer exactly once, on either side.
util::Result<std::string> throws_std(commands::AppHandle&) { throw std::runtime_error("disk on fire"); }
// An int is no std::exception and carries no message, so the dispatcher has to build the error
// text from the command name.
util::Result<std::string> throws_other(commands::AppHandle&) { throw 42; }
// A body without a value, whose optional argument is bound to the key "maybe". Called with {} it
// still runs, and the empty result is answered as null.
util::Result<void> nothing(commands::AppHandle&, std::optional<std::string>) { return {}; }

TEST_F(DispatcherTest, ExceptionsBecomeTheErrorText) {
  // The throwing body appears on the main thread and as a task, because an exception would escape
  // by different paths: into the caller of dispatch or into a runtime thread.
  const std::vector<app::CommandSpec> table = {
      {"std_main", app::Runs::main_thread, app::route(throws_std)},
      {"std_task", app::Runs::task, app::route(throws_std)},
      {"other_blocking", app::Runs::blocking, app::route(throws_other)},
      {"void_body", app::Runs::task, app::route(nothing, "maybe")},
  };
  app::Dispatcher d(fx.app, table);
  EXPECT_EQ(text(call(d, fx, "std_main", "{}")), "err:disk on fire");
  EXPECT_EQ(text(call(d, fx, "std_task", "{}")), "err:disk on fire");
  EXPECT_EQ(text(call(d, fx, "other_blocking", "{}")), "err:command other_blocking failed unexpectedly");
  EXPECT_EQ(text(call(d, fx, "void_body", "{}")), "ok:null");
}

// Task answers come as bodies finish, not in call order.
std::promise<void>* g_release = nullptr;
// Blocks until the test sets the promise behind g_release, which must therefore point to a live
// promise before this body runs. get_future may be called once per promise, so the static keeps
// the shared future.
util::Result<std::string> slow(commands::AppHandle&) {
  static std::shared_future<void> gate = g_release->get_future().share();
  gate.wait();
  return std::string("slow");
}
util::Result<std::string> fast(commands::AppHandle&) { return std::string("fast"); }

TEST_F(DispatcherTest, TasksAnswerInTheOrderTheyFinish) {
  std::promise<void> release;
  // Set before the first dispatch, since the slow body may start at once on another thread.
  g_release = &release;
  const std::vector<app::CommandSpec> table = {
      {"slow", app::Runs::task, app::route(slow)},
      {"fast", app::Runs::task, app::route(fast)},
  };
  app::Dispatcher d(fx.app, table);
  std::mutex m;
  std::condition_variable answered;
  std::vector<std::string> order;
  // Runs on runtime threads and touches locals of the test, which is why the test drains before it
  // ends.
  auto record = [&](Answer a) {
    std::lock_guard lock(m);
    order.push_back(a.value());
    answered.notify_all();
  };
  ASSERT_TRUE(d.dispatch("slow", util::Json::object(), record));
  ASSERT_TRUE(d.dispatch("fast", util::Json::object(), record));
  {
    // Bounded only so that a fast task stuck behind the slow one fails the order check below instead of hanging.
    std::unique_lock lock(m);
    answered.wait_for(lock, std::chrono::minutes(1), [&] { return !order.empty(); });
  }
  // Must come before the drain, which would otherwise wait for a body that is itself waiting for
  // this promise.
  release.set_value();
  fx.app.runtime->drain();
  // Slow was dispatched first, so this order shows that it did not hold up the later task.
  EXPECT_EQ(order, (std::vector<std::string>{"\"fast\"", "\"slow\""}));
}

}  // namespace
