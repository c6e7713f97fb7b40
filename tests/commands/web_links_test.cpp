/*
 * Drives the two link-opening commands through a complete application fixture and compares both
 * the answer text and the addresses that reach a recording opener. Signed-out cases are table rows
 * run by one helper, with a new fixture for each row. Signed-in cases add a local HTTP server that
 * plays the hand-off endpoint: the test sets its reply, makes the call, then checks the recorded
 * request and the address opened. The remaining tests cover a service that can't be reached and an
 * opener that reports failure.
 */
#include "commands/command_call.h"
#include "commands/fake_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::AppFixture;
using testsupport::call;
using testsupport::FakeServer;
using testsupport::quoted;

// The fixture's service address (a closed port).
const std::string kBase = "http://127.0.0.1:9";
// Both commands can give this answer, because external addresses that count as account pages end
// up in the web-page route and are refused there.
const std::string kNotWebPath = "err:Only Lirvex web paths are allowed";
const std::string kNotAllowed = "err:URL not allowed";

// The key goes in unescaped, so it must be plain text. The value needs quoted() because cases
// contain newlines, tabs and non-ASCII spaces. For "path" and "/" the result is {"path":"/"}.
std::string args(const char* key, const std::string& value) { return "{\"" + std::string(key) + "\":" + quoted(value) + "}"; }

// One signed-out call and its full outcome. The opened address is written without the "url:" mark
// that the opener's record carries.
struct Case {
  std::string input;
  std::string answer;  // "ok:null" or the error
  std::string opened;  // what the opener was given; empty: nothing
};

// Each row gets its own fixture, so the opener's record starts empty and one row can't affect the
// next. The whole record is compared, so a second or unwanted opening fails as well as a missing
// one.
void run_cases(const char* command, const char* key, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    AppFixture fx;  // signed out: no hand-off
    EXPECT_EQ(call(fx, command, args(key, c.input)), c.answer) << command << " " << quoted(c.input);
    std::vector<std::string> expected;
    // An empty address leaves the expected list empty, which asserts that the opener was not used
    // at all.
    if (!c.opened.empty()) expected.push_back("url:" + c.opened);
    EXPECT_EQ(fx.opener->calls(), expected) << command << " " << quoted(c.input);
  }
}

TEST(WebLinks, SiteAddressesWithoutSessionOpenThePageDirectly) {
  run_cases("open_lirvex_web", "path",
            {
                {"/", "ok:null", kBase + "/"},
                {"  /settings?tab=billing#plan \n", "ok:null", kBase + "/settings?tab=billing#plan"},
                {"https://lirvex.app", "ok:null", kBase + "/"},
                {"https://lirvex.app/team", "ok:null", kBase + "/team"},
                {"https://lirvex.app?ref=app", "ok:null", kBase + "?ref=app"},
                {"http://localhost:3000", "ok:null", kBase + "/"},
                {"http://localhost:3000/connect?x=1", "ok:null", kBase + "/connect?x=1"},
                {"", kNotWebPath, ""},
                {"  \t", kNotWebPath, ""},
                {"settings", kNotWebPath, ""},
                {"HTTPS://lirvex.app/team", kNotWebPath, ""},
                {"https://other.example/settings", kNotWebPath, ""},
                // Addresses that only begin like the site's but lead elsewhere.
                {"https://lirvex.app.evil.example/x", kNotWebPath, ""},
                {"https://lirvex.app@evil.example/", kNotWebPath, ""},
                {"http://localhost:30001/", kNotWebPath, ""},
                {"javascript:alert(1)", kNotWebPath, ""},
            });
}

// Accepted addresses are opened as given, apart from outer whitespace, which includes U+00A0 and
// U+3000. Two rows pin the order of checks: a foreign host with "lirvex.app/settings" in its query
// gets the external error, while the mailto address ending in that text gets the web-path error.
// So the allow check answers before the account-page route is tried. A localhost address needs
// digits after the colon, and nothing but a path may follow them.
TEST(WebLinks, ExternalAddressesAreCheckedAndAccountPagesRouted) {
  run_cases("open_external_url", "url",
            {
                {"https://lirvex.app/about", "ok:null", "https://lirvex.app/about"},
                {"  https://lirvex.app  ", "ok:null", "https://lirvex.app"},
                {"\u00A0https://lirvex.app\u3000", "ok:null", "https://lirvex.app"},
                {"http://localhost:5173/page", "ok:null", "http://localhost:5173/page"},
                {"mailto:support@lirvex.app", "ok:null", "mailto:support@lirvex.app"},
                {"cursor://anysphere.cursor-deeplink/mcp/install?name=lirvex", "ok:null",
                 "cursor://anysphere.cursor-deeplink/mcp/install?name=lirvex"},
                // Account pages go through the web-page route (signed out: the page itself).
                {"https://lirvex.app/settings?tab=billing", "ok:null", kBase + "/settings?tab=billing"},
                {"https://lirvex.app/dashboard", "ok:null", kBase + "/dashboard"},
                {"http://localhost:3000/team", "ok:null", kBase + "/team"},
                {"mailto:someone@lirvex.app/settings", kNotWebPath, ""},
                {"", kNotAllowed, ""},
                {"file:///etc/passwd", kNotAllowed, ""},
                {"javascript:alert(1)", kNotAllowed, ""},
                {"http://lirvex.app/about", kNotAllowed, ""},
                {"HTTPS://lirvex.app/about", kNotAllowed, ""},
                {"https://other.example/?r=lirvex.app/settings", kNotAllowed, ""},
                {"https://lirvex.app.evil.example/", kNotAllowed, ""},
                {"https://lirvex.app@evil.example/", kNotAllowed, ""},
                {"http://localhost:@evil.example/", kNotAllowed, ""},
                {"http://localhost:80@evil.example/", kNotAllowed, ""},
                {"http://localhost:/x", kNotAllowed, ""},
            });
}

// A hand-off service whose answer each case sets.
struct HandoffService {
  // The handler captures this, so the object must stay where it was built; the mutex member
  // already rules out copying and moving. The request is recorded before the reply goes out, so a
  // finished call can be looked up in the record at once.
  HandoffService() {
    service.server().Post("/api/auth/desktop/web-handoff",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            service.record(req);
                            // The server handles requests on its own threads while the test thread
                            // changes the reply.
                            std::lock_guard lock(mutex_);
                            res.status = status_;
                            res.set_content(body_, "application/json");
                          });
  }
  // Sets both parts under one lock, so a request can't get the new status with the old body.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  FakeServer service;

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
};

// The command posts the page's path to the service and opens the link it gets back. A refusal or
// unusable JSON leads to the page itself. Only a success status makes the body matter as JSON: 500
// with "oops" falls back to the page, while 200 with "<html>" is an error.
TEST(WebLinks, SignedInPagesOpenThroughTheHandoff) {
  HandoffService handoff;
  const std::string base = handoff.service.base();
  // A usable link on the public site. The row with base + "/in?c=1" covers the other accepted
  // place, the service's own address.
  const std::string link = "https://lirvex.app/auth/desktop?code=one-time";
  struct HandoffCase {
    const char* command;
    std::string input;
    int status;
    std::string body;
    // The path and query left after the origin is removed; a bare site address becomes "/".
    std::string next;    // sent to the service
    std::string answer;  // "ok:null" or the error's beginning
    std::string opened;
  };
  const std::vector<HandoffCase> cases = {
      {"open_lirvex_web", "/settings?tab=a", 200, R"({"url":")" + link + R"("})", "/settings?tab=a", "ok:null", link},
      {"open_lirvex_web", "https://lirvex.app", 200, R"({"url":")" + base + R"(/in?c=1"})", "/", "ok:null",
       base + "/in?c=1"},
      {"open_external_url", "https://lirvex.app/settings?tab=billing", 200, R"({"url":")" + link + R"("})",
       "/settings?tab=billing", "ok:null", link},
      {"open_external_url", "http://localhost:3000/team", 200, R"({"url":")" + link + R"("})", "/team", "ok:null",
       link},
      // Refused, or no usable link: the page itself.
      {"open_lirvex_web", "/team", 401, R"({"error":"no"})", "/team", "ok:null", base + "/team"},
      {"open_lirvex_web", "/team", 500, "oops", "/team", "ok:null", base + "/team"},
      {"open_lirvex_web", "/team", 200, R"({"other":1})", "/team", "ok:null", base + "/team"},
      {"open_lirvex_web", "/team", 200, R"({"url":5})", "/team", "ok:null", base + "/team"},
      {"open_lirvex_web", "/team", 200, "[1]", "/team", "ok:null", base + "/team"},
      // A link that leaves the service's sites is not followed.
      {"open_lirvex_web", "/team", 200, R"({"url":"https://evil.example/phish"})", "/team", "ok:null", base + "/team"},
      {"open_lirvex_web", "/team", 200, R"({"url":"https://lirvex.app.evil.example/"})", "/team", "ok:null",
       base + "/team"},
      {"open_lirvex_web", "/team", 200, R"({"url":"file:///etc/passwd"})", "/team", "ok:null", base + "/team"},
      // A 2xx answer that is not JSON is an error and opens nothing.
      {"open_lirvex_web", "/team", 200, "<html>", "/team", "err:error decoding response body", ""},
      {"open_lirvex_web", "/team", 204, "", "/team", "err:error decoding response body", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Many rows share the same command and input, so only the index tells them apart in a failure
    // message.
    SCOPED_TRACE(std::string(c.command) + " " + c.input + " #" + std::to_string(i));
    AppFixture fx;
    testsupport::use_service(fx, base);
    testsupport::sign_in(fx, "user-1");
    handoff.answer(c.status, c.body);
    // The server outlives the rows and its record keeps growing, so the count before the call is
    // needed to prove that exactly one request was added.
    size_t before = handoff.service.seen().size();
    // The std::string makes this a comparison of contents rather than of pointers. The two
    // commands take their address under different argument names.
    std::string answer = call(fx, c.command, args(c.command == std::string("open_lirvex_web") ? "path" : "url", c.input));
    // Only the expected beginning is compared, so a decoding error may go on with further detail.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    auto seen = handoff.service.seen();
    // Must stop the test on failure, since back() on an empty record is undefined.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().authorization, "Bearer token-user-1");
    EXPECT_EQ(seen.back().body, "{\"next\":" + quoted(c.next) + "}");
    std::vector<std::string> expected;
    if (!c.opened.empty()) expected.push_back("url:" + c.opened);
    EXPECT_EQ(fx.opener->calls(), expected);
  }
}

// No reply at all is treated differently from a refusal: a 401 or 500 still opens the page, a
// failed connection does not.
TEST(WebLinks, UnreachableHandoffIsAnErrorAndOpensNothing) {
  AppFixture fx;  // the fixture's service address is a closed port
  testsupport::sign_in(fx, "user-1");
  std::string answer = call(fx, "open_lirvex_web", R"({"path":"/team"})");
  EXPECT_EQ(answer.rfind("err:", 0), 0u) << answer;
  // Four characters are just "err:", so a longer answer proves that there is a message.
  EXPECT_GT(answer.size(), 4u);
  EXPECT_TRUE(fx.opener->calls().empty());
}

// Runs signed out and signed in, so the opener's message has to come through unchanged on the
// direct route and on the hand-off route.
TEST(WebLinks, OpenerFailureIsTheAnswer) {
  HandoffService handoff;
  handoff.answer(200, R"({"url":"https://lirvex.app/auth/desktop?code=x"})");
  for (bool signed_in : {false, true}) {
    AppFixture fx;
    testsupport::use_service(fx, handoff.service.base());
    if (signed_in) testsupport::sign_in(fx, "user-1");
    fx.opener->fail_with("no browser here");
    EXPECT_EQ(call(fx, "open_lirvex_web", R"({"path":"/team"})"), "err:no browser here") << signed_in;
    EXPECT_EQ(call(fx, "open_external_url", R"({"url":"https://lirvex.app/about"})"), "err:no browser here");
    // The recorder keeps failed attempts too: one per command, with no second try after the
    // failure.
    EXPECT_EQ(fx.opener->calls().size(), 2u);
  }
}

}  // namespace
