/*
 * Checks the two onboarding commands: one sends the user's answers to the service and stores a
 * mark in the account's settings, the other reads that mark back. The mark counts only for a
 * signed-in account, so the tests move between signed-in and signed-out states and look at the
 * databases as well as at the recorded requests. A service that refuses or cannot be reached does
 * not keep the mark from being stored, whereas a failing write becomes the command's error.
 * Database failures are provoked through a second SQLite connection to the account's file.
 */
#include "account/home.h"
#include "commands/command_call.h"
#include "commands/fake_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using testsupport::AppFixture;
using testsupport::call;
using testsupport::FakeServer;

// Runs one statement on the account's database file beside the application's own connection, waiting while
// the application's indexer holds the write lock just after sign-in.
void exec_on_account_db(const std::string& user_id, const std::string& sql) {
  sqlite3* conn = nullptr;
  // ASSERT_EQ returns from this helper only, which is why it must be void; the calling test
  // carries on after a failed open.
  ASSERT_EQ(sqlite3_open((account::user_dir(user_id) / "lirvex.db").c_str(), &conn), SQLITE_OK);
  // Without a timeout, a lock held by the indexer would end the statement at once with
  // SQLITE_BUSY. SQLite now keeps trying for up to 120,000 ms, which is two minutes.
  sqlite3_busy_timeout(conn, 120'000);
  char* message = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message);
  // The message stays null on success, hence the test before it is streamed. Text from
  // sqlite3_exec has to be released with sqlite3_free, which accepts null.
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(conn);
}

// A service that takes the answers and records them; `status` is what it answers.
struct OnboardingService {
  explicit OnboardingService(AppFixture& fx, int status = 200) {
    // The body is the same for every status, so only the status code tells a refusal from a
    // success. `status` is copied because the handler outlives the constructor's parameter.
    service.server().Post("/api/onboarding", [this, status](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      res.status = status;
      res.set_content("{\"ok\":true}", "application/json");
    });
    testsupport::use_service(fx, service.base());
  }
  FakeServer service;
};

TEST(Onboarding, DoneOnlyForExactlyOneWhenSignedIn) {
  struct Case {
    const char* stored;  // nullptr: never written
    bool done;
  };
  // Only the exact string "1" counts. Blanks around it, "true", "11" and an empty string read as
  // not done, just like a row that was never written.
  const Case cases[] = {
      {nullptr, false}, {"1", true}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {"11", false},
  };
  for (const auto& c : cases) {
    AppFixture fx;
    testsupport::sign_in(fx, "user-1");
    if (c.stored) {
      ASSERT_TRUE(fx.state().db()->set_setting("desktop_onboarding_done", c.stored).ok());
    }
    EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), c.done ? "ok:true" : "ok:false")
        << (c.stored ? c.stored : "(missing)");
  }

  // Signed out, the mark counts for nothing, even on the database in use.
  AppFixture fx;
  // The write succeeds, so the mark really is in the database; the false below comes from the
  // missing session.
  ASSERT_TRUE(fx.state().db()->set_setting("desktop_onboarding_done", "1").ok());
  EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:false");

  // A database that cannot be read answers false rather than failing.
  testsupport::sign_in(fx, "user-2");
  ASSERT_TRUE(fx.state().db()->set_setting("desktop_onboarding_done", "1").ok());
  // Shows that the mark is readable first, so the false after the table is dropped can only come
  // from the failed read.
  EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:true");
  exec_on_account_db("user-2", "DROP TABLE settings");
  EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:false");
}

TEST(Onboarding, SubmitSendsTheAnswersAndStoresTheMark) {
  struct Case {
    const char* args;
    const char* body;
  };
  // The camelCase arguments become snake_case fields, and the command adds `source` itself.
  // Optional answers that are left out go out as explicit nulls, exactly like nulls passed in. The
  // tools keep the order they were given: zed, cursor, claude is not sorted. The body is compared
  // as text, so the order of its keys matters.
  const Case cases[] = {
      {R"({"aiTools":[],"skipped":true})",
       R"({"ai_tools":[],"audience":null,"reason":null,"referral_source":null,"skipped":true,"source":"desktop"})"},
      {R"({"reason":null,"audience":null,"aiTools":[],"referralSource":null,"skipped":true})",
       R"({"ai_tools":[],"audience":null,"reason":null,"referral_source":null,"skipped":true,"source":"desktop"})"},
      {R"({"reason":"work \"notes\"","audience":"team","aiTools":["zed","cursor","claude"],"referralSource":"friend",)"
       R"("skipped":false})",
       R"({"ai_tools":["zed","cursor","claude"],"audience":"team","reason":"work \"notes\"","referral_source":"friend",)"
       R"("skipped":false,"source":"desktop"})"},
  };
  for (const auto& c : cases) {
    AppFixture fx;
    OnboardingService service(fx);
    testsupport::sign_in(fx, "user-1");
    // A new account starts without the mark, so the true at the end of the loop comes from this
    // submission.
    EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:false");
    EXPECT_EQ(call(fx, "submit_desktop_onboarding", c.args), "ok:null") << c.args;
    auto seen = service.service.seen();
    ASSERT_EQ(seen.size(), 1u) << c.args;
    EXPECT_EQ(seen[0].authorization, "Bearer token-user-1");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:true");
    // The mark belongs to the account's database, not the shared meta database.
    EXPECT_EQ(fx.state().meta_db->get_setting("desktop_onboarding_done").value(), std::nullopt);
  }
}

TEST(Onboarding, ServiceFailuresDoNotStopTheMark) {
  {
    AppFixture fx;  // the fixture's service address is a closed port
    testsupport::sign_in(fx, "user-1");
    EXPECT_EQ(call(fx, "submit_desktop_onboarding", R"({"aiTools":[],"skipped":true})"), "ok:null");
    EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:true");
  }
  for (int status : {401, 500}) {
    AppFixture fx;
    OnboardingService service(fx, status);
    testsupport::sign_in(fx, "user-1");
    EXPECT_EQ(call(fx, "submit_desktop_onboarding", R"({"aiTools":["x"],"skipped":false})"), "ok:null") << status;
    // One request per submission: neither status leads to a second attempt.
    EXPECT_EQ(service.service.seen().size(), 1u);
    EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:true") << status;
  }
}

TEST(Onboarding, SubmitWithoutSessionSendsAndStoresNothing) {
  AppFixture fx;
  OnboardingService service(fx);
  EXPECT_EQ(call(fx, "submit_desktop_onboarding", R"({"aiTools":[],"skipped":true})"),
            "err:Your session ended. Sign in again to use cloud.");
  EXPECT_TRUE(service.service.seen().empty());
  // Looks at the database in use while signed out; the command after sign-in then looks at the
  // account's own. A mark stored in either place would show.
  EXPECT_EQ(fx.state().db()->get_setting("desktop_onboarding_done").value(), std::nullopt);
  testsupport::sign_in(fx, "user-1");
  EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:false");
}

TEST(Onboarding, MarkThatCannotBeStoredIsTheError) {
  AppFixture fx;
  OnboardingService service(fx);
  testsupport::sign_in(fx, "user-1");
  // The trigger aborts inserts into settings but leaves reads working. The false at the end
  // therefore means that no mark is there, not that the table could not be read.
  exec_on_account_db("user-1",
                     "CREATE TRIGGER no_writes BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings locked'); "
                     "END");
  std::string answer = call(fx, "submit_desktop_onboarding", R"({"aiTools":[],"skipped":true})");
  EXPECT_NE(answer.find("settings locked"), std::string::npos) << answer;
  EXPECT_EQ(answer.rfind("err:", 0), 0u) << answer;
  EXPECT_EQ(service.service.seen().size(), 1u) << "the answers go out before the mark is stored";
  EXPECT_EQ(call(fx, "get_desktop_onboarding_done"), "ok:false");
}

}  // namespace
