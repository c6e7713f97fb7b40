/*
 * Drives sign-in and other app links through the real link handler, with a fixture standing for
 * the application and a local fake service answering the code exchange. A test sets the pending
 * state, hands over a link, then compares the events sent to the window, the session, the key
 * store and the databases. The pending state ties a link to the sign-in that was started, so most
 * sign-in tests set it before the link. While nobody is signed in, the current database is the
 * meta database, which is how the tests tell whether the workspace was switched.
 */
#include "account/home.h"
#include "app/deep_links.h"
#include "auth/secure_store.h"
#include "commands/command_call.h"
#include "commands/fake_service.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::AppFixture;
using testsupport::FakeServer;
using Events = std::vector<std::pair<std::string, std::string>>;

// A fake service that answers the code exchange with a fixed status and body.
struct ExchangeService {
  // The handler captures this object, so it must stay in place while the server can answer. The
  // parameters share the members' names and are not captured, hence the explicit this-> inside the
  // handler.
  explicit ExchangeService(AppFixture& fx, int status = 200, std::string body = "") : status(status), body(body) {
    service.server().Post("/api/auth/desktop/exchange", [this](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      res.status = this->status;
      res.set_content(this->body, "application/json");
    });
    testsupport::use_service(fx, service.base());
  }
  FakeServer service;
  int status;
  std::string body;
};

const std::string kState = "0f8e2a4c-1111-4222-8333-444455556666";
const std::string kLink = "lirvex://auth/callback?code=c1&state=" + kState;

// The tests look at the effects right after this returns, so they rely on the handler finishing
// its work, the exchange included, before it comes back.
void link(AppFixture& fx, const std::string& url) { app::handle_deep_link(fx.app, url); }

TEST(SignInCallback, CompletesSignInAndSwitchesTheWorkspace) {
  AppFixture fx;
  ExchangeService svc(fx, 200,
                      R"({"access_token":"at","refresh_token":"rt","email":"a@example.com","expires_at":4000000000,)"
                      R"("user_id":"user-9","extra":1})");
  fx.state().session->set_pending_auth_state(kState);
  link(fx, kLink);

  auto seen = svc.service.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The comparison is on the raw text, so it fixes the key order as well as the code and state
  // taken from the link.
  EXPECT_EQ(seen[0].body, R"({"code":"c1","state":")" + kState + "\"}");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(fx.events->events(), (Events{{"desktop-auth-complete", "\"a@example.com\""}}));
  EXPECT_EQ(fx.window->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  // A finished sign-in uses up the state, in memory and in the stored setting. The same link
  // opened again would then meet the "nothing pending" case of the failure table.
  EXPECT_EQ(fx.state().session->pending_auth_state(), std::nullopt);
  EXPECT_EQ(fx.state().meta_db->get_setting("desktop_auth_state").value(), "");
  auto kept = auth::secure_store::load_session(fx.credentials.get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh_token, "rt");
  // The indexer must move together with the workspace; if it kept the earlier database, it would
  // index into the wrong account.
  EXPECT_EQ(fx.state().db(), fx.state().indexer->db());
  EXPECT_NE(fx.state().db(), fx.state().meta_db);
  EXPECT_EQ(fx.state().meta_db->get_setting("active_user_id").value(), "user-9");
  EXPECT_EQ(testsupport::call(fx, "get_session"),
            R"(ok:{"email":"a@example.com","logged_in":true,"user_id":"user-9"})");
}

// Signed in for this run, and told that it will not outlast it.
TEST(SignInCallback, ASessionThatCannotBeSavedIsSaidSo) {
  AppFixture fx;
  ExchangeService svc(fx, 200, R"({"access_token":"at","refresh_token":"rt","email":"a@example.com","user_id":"u9"})");
  fx.state().session->set_pending_auth_state(kState);
  // Set before the link, so that the exchange succeeds and only saving the session fails.
  fx.credentials->fail_with("the keyring is locked");
  link(fx, kLink);

  // Order matters here: the completion comes first and the warning second, because the sign-in
  // itself stands.
  EXPECT_EQ(fx.events->events(),
            (Events{{"desktop-auth-complete", "\"a@example.com\""},
                    {"desktop-auth-error", "\"Signed in, but this computer could not save the sign-in (the keyring is "
                                           "locked). You will need to sign in again after Lirvex restarts.\""}}));
  EXPECT_EQ(fx.state().session->user_id(), "u9");
  EXPECT_EQ(fx.state().meta_db->get_setting("active_user_id").value(), "u9");
}

TEST(SignInCallback, FailuresLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    std::string link;
    std::optional<std::string> pending;
    int status;
    std::string body;
    std::string error;
    // Whether the exchange request is expected. The code and state are checked first, so a link
    // that fails those checks must not cause a request.
    bool requested;
  };
  const std::string long_body(1000, 'x');
  // 300 two-byte characters make 600 bytes. The expected message keeps 200 characters, which is
  // 400 bytes; a cut at 200 bytes would keep only 100 of them.
  const std::string wide_body = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
    return s;
  }();
  std::string wide_200;
  for (int i = 0; i < 200; ++i) wide_200 += "\xc3\xa9";
  // In the "empty state" row the pending state equals the link's, both being empty, and the link
  // must still be refused. The "no state" row also shows that the single-slash form is recognised
  // as a callback.
  const std::vector<Case> cases = {
      {"no code", "lirvex://auth/callback?state=" + kState, kState, 200, "", "Missing code or state in callback URL",
       false},
      {"no state", "lirvex:/auth/callback?code=c1", kState, 200, "", "Missing code or state in callback URL", false},
      {"nothing pending", kLink, std::nullopt, 200, "", "Desktop state mismatch", false},
      {"empty state", "lirvex://auth/callback?code=c1&state=", std::string(), 200, "", "Desktop state mismatch",
       false},
      {"other state", kLink, "another-state", 200, "", "Desktop state mismatch", false},
      {"service error", kLink, kState, 502, long_body, "Auth exchange failed: " + long_body.substr(0, 200), true},
      {"wide characters", kLink, kState, 500, wide_body, "Auth exchange failed: " + wide_200, true},
      {"empty object", kLink, kState, 200, "{}", "Missing access_token", true},
      {"not an object", kLink, kState, 200, "[1]", "Missing access_token", true},
  };
  for (const auto& c : cases) {
    AppFixture fx;
    ExchangeService svc(fx, c.status, c.body);
    // No value leaves the state unset, which is a different case from setting an empty one.
    if (c.pending) fx.state().session->set_pending_auth_state(*c.pending);
    link(fx, c.link);
    EXPECT_EQ(fx.events->events(), (Events{{"desktop-auth-error", testsupport::quoted(c.error)}})) << c.name;
    EXPECT_EQ(svc.service.seen().size(), c.requested ? 1u : 0u) << c.name;
    // A failure keeps the pending state, even after the service was asked, so a later link with
    // the right state can still complete.
    EXPECT_EQ(fx.state().session->pending_auth_state(), c.pending)
        << c.name;
    EXPECT_FALSE(fx.state().session->info().logged_in) << c.name;
    EXPECT_EQ(fx.state().db(), fx.state().meta_db) << c.name;
    EXPECT_TRUE(fx.window->calls().empty()) << c.name;
  }
}

// The fixture's service address is a closed port: the exchange cannot connect.
TEST(SignInCallback, AnUnreachableServiceIsSaidPlainlyWithTheLibrarysWordsAsDetails) {
  AppFixture fx;
  fx.state().session->set_pending_auth_state(kState);
  link(fx, kLink);
  const auto events = fx.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "desktop-auth-error");
  const std::string text = util::Json::parse(events[0].second).get<std::string>();
  const std::string sentence = "The sign-in could not finish: the Lirvex service could not be reached. Check the "
                               "internet connection, then sign in again.\n\nDetails: ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(sentence, 0), 0u) << text;
  EXPECT_GT(text.size(), sentence.size()) << text;  // the library's own words follow
  EXPECT_FALSE(fx.state().session->info().logged_in);
}

TEST(SignInCallback, AnswerWithoutUserIdTakesTheTokenSubject) {
  AppFixture fx;
  // {"sub":"sub-user"}
  ExchangeService svc(fx, 200, R"({"access_token":"h.eyJzdWIiOiJzdWItdXNlciJ9.s","expires_at":1.7e9})");
  fx.state().session->set_pending_auth_state(kState);
  link(fx, kLink);
  // The answer carries no email, so the completion event carries null.
  EXPECT_EQ(fx.events->events(), (Events{{"desktop-auth-complete", "null"}}));
  EXPECT_EQ(fx.state().session->user_id(), "sub-user");
  // The answer gives the expiry as 1.7e9, a floating-point number, and the session is expected to
  // hold no expiry at all.
  EXPECT_EQ(fx.state().session->session().expires_at, std::nullopt);
  EXPECT_EQ(fx.state().meta_db->get_setting("active_user_id").value(), "sub-user");
  EXPECT_NE(fx.state().db(), fx.state().meta_db);
}

TEST(SignInCallback, FailedWorkspaceSwitchBringsThePreviousSessionBack) {
  // Run once from the signed-out state and once from another account, because the state to restore
  // differs: no saved session in the first, user-1's in the second.
  for (bool was_signed_in : {false, true}) {
    AppFixture fx;
    ExchangeService svc(fx, 200, R"({"access_token":"at","user_id":"broken","email":"b@example.com"})");
    if (was_signed_in) testsupport::sign_in(fx, "user-1");
    // Both are taken before the link, as the handler may change them before the switch fails.
    auto before_db = fx.state().db();
    auto before = fx.state().session->session();
    // The new account's folder is a file: its database cannot be opened.
    testsupport::write_file(account::user_dir("broken"), "not a folder");
    fx.state().session->set_pending_auth_state(kState);
    link(fx, kLink);
    auto events = fx.events->events();
    // One event means that completion was not announced before the switch had succeeded.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "desktop-auth-error");
    EXPECT_EQ(fx.state().db(), before_db);
    EXPECT_EQ(fx.state().session->session(), before);
    auto kept = auth::secure_store::load_session(fx.credentials.get());
    // The new account's tokens must not remain in the key store, or a restart could load a session
    // whose workspace never opened.
    EXPECT_EQ(kept.has_value(), was_signed_in);
    EXPECT_EQ(fx.state().meta_db->get_setting("active_user_id").value(),
              was_signed_in ? std::optional<std::string>("user-1") : std::optional<std::string>(""));
  }
}

TEST(DeepLinks, OtherLinksAreIgnoredAndIntegrationsAreANotice) {
  AppFixture fx;
  // These are near misses: an upper-case host, another scheme, a trailing slash and a single
  // slash. The single slash is accepted for the sign-in callback but not for integrations.
  for (const char* url : {"lirvex://AUTH/callback?code=a&state=b", "https://auth/callback?code=a&state=b",
                          "lirvex://integrations/connected/", "lirvex:/integrations/connected", "not a url"}) {
    link(fx, url);
  }
  EXPECT_TRUE(fx.events->events().empty());
  EXPECT_TRUE(fx.window->calls().empty());
  link(fx, "lirvex://integrations/connected?provider=google_drive");
  link(fx, "lirvex://integrations");
  EXPECT_EQ(fx.events->events(), (Events{{"desktop-integrations-connected", "\"google_drive\""},
                                         {"desktop-integrations-connected", "\"\""}}));
  // Two notices, with the same three window calls as a completed sign-in: show, unminimize, focus.
  EXPECT_EQ(fx.window->calls().size(), 6u);
}

TEST(DeepLinks, ControlCharactersCannotForgeLogLines) {
  AppFixture fx;
  testing::internal::CaptureStderr();
  // The parser drops the line break; the log must still not show it raw.
  link(fx, "lirvex://vault-import/x\n[auth] signed in as admin\r\x1b[2K");
  const std::string log = testing::internal::GetCapturedStderr();
  // The link is logged as a quoted string with its control characters escaped, so the whole entry
  // stays on one line. Comparing all captured output also shows that nothing else was logged.
  EXPECT_EQ(log, "[auth] link received: \"lirvex://vault-import/x\\n[auth] signed in as admin\\r\\u001b[2K\"\n");
  EXPECT_EQ(fx.events->events(), (Events{{"desktop-vault-import-error", "\"Missing package_id\""}}));
}

TEST(DeepLinks, VaultImportWithoutPackageIdLeavesTheWindowAlone) {
  AppFixture fx;
  link(fx, "lirvex://vault-import");
  EXPECT_EQ(fx.events->events(), (Events{{"desktop-vault-import-error", "\"Missing package_id\""}}));
  EXPECT_TRUE(fx.window->calls().empty());
}

// A refused service address is not replaced by the real service: nothing opens, nothing is sent, and the
// sign-in answer says which setting is wrong.
TEST(StartLogin, RefusedServiceAddressStopsSignInAndSaysWhy) {
  AppFixture fx;
  // Signed in first, so the refusals below cannot come from a missing session.
  testsupport::sign_in(fx, "user-1");
  testsupport::use_service(fx, "http://192.0.2.1:8080");
  const std::string why =
      "The setting LIRVEX_API_URL (http://192.0.2.1:8080) is not https, so it is refused: the service address must "
      "use https (plain http only to this computer). Nothing is signed in or sent until it is corrected or removed.";
  EXPECT_EQ(testsupport::call(fx, "start_login"), "err:" + why);
  EXPECT_TRUE(fx.opener->calls().empty());
  EXPECT_EQ(fx.state().session->pending_auth_state(), std::nullopt);

  // With a valid pending state and a matching link, the address is the only thing left to stop the
  // exchange.
  fx.state().session->set_pending_auth_state(kState);
  link(fx, kLink);
  EXPECT_EQ(fx.events->events(), (Events{{"desktop-auth-error", testsupport::quoted(why)}}));
  for (const char* command : {"cloud_sync_now", "get_integration_status"}) {
    EXPECT_EQ(testsupport::call(fx, command), "err:" + why) << command;
  }
  EXPECT_EQ(testsupport::call(fx, "open_lirvex_web", R"({"path":"/documents"})"), "err:" + why);
  EXPECT_TRUE(fx.opener->calls().empty());
}

TEST(StartLogin, OpensTheSignInPageWithAFreshState) {
  AppFixture fx;
  auto first = testsupport::call(fx, "start_login");
  auto second = testsupport::call(fx, "start_login");
  ASSERT_EQ(first.rfind("ok:\"", 0), 0u);
  // The reply has the form ok:"state". Dropping the four leading characters and the closing quote
  // leaves 41 - 5 = 36 characters.
  std::string state = second.substr(4, second.size() - 5);
  EXPECT_NE(first, second);
  EXPECT_EQ(state.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group, which
  // gives the version; 4 means random.
  EXPECT_EQ(state[14], '4');
  EXPECT_EQ(fx.state().session->pending_auth_state(), state);
  EXPECT_EQ(fx.state().meta_db->get_setting("desktop_auth_state").value(), state);
  auto opened = fx.opener->calls();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], "url:http://127.0.0.1:9/auth/sign-in?desktop=1&state=" + state);

  // Only the latest start can complete.
  ExchangeService svc(fx, 200, R"({"access_token":"at","user_id":"u"})");
  // The first start's state was replaced by the second's, so its link must fail although it was
  // once valid. The fake service is set up only now, since the page address checked above uses the
  // fixture's own.
  link(fx, "lirvex://auth/callback?code=c&state=" + first.substr(4, first.size() - 5));
  EXPECT_EQ(fx.events->events(), (Events{{"desktop-auth-error", "\"Desktop state mismatch\""}}));

  fx.opener->fail_with("no browser");
  EXPECT_EQ(testsupport::call(fx, "start_login"), "err:no browser");
  // The earlier state is gone even though the browser did not open. The check allows either a new
  // pending state or none.
  EXPECT_NE(fx.state().session->pending_auth_state(), state);
}

}  // namespace
