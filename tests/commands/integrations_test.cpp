/*
 * Drives the integration status command against a local HTTP service and checks both how its JSON
 * is read and which error texts a caller gets. The first test feeds parsed JSON straight to the
 * reader and the serialiser. The other two go through the command dispatcher, with StatusService
 * pointing the application at a server that records the requests it receives. Apart from one
 * prefix check, answers are compared as whole strings, so key order and explicit nulls count too.
 */
#include "commands/command_call.h"
#include "commands/fake_service.h"
#include "commands/integrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::AppFixture;
using testsupport::call;
using testsupport::FakeServer;

// What a provider reads as when its entry is missing, is not an object, or has a `connected` that
// is not a JSON boolean.
const std::string kUnconnected = R"({"connected":false,"account_label":null})";

std::string both(const std::string& google, const std::string& github) {
  return R"({"google_drive":)" + google + R"(,"github":)" + github + "}";
}

TEST(IntegrationStatus, AnswersAreReadLeniently) {
  struct Case {
    std::string answer;
    std::string status;
  };
  // Only a JSON true connects: the string "true" and the number 1 both read as unconnected. A
  // label of the wrong type, such as 7, becomes null without undoing the connection, while an
  // empty label stays an empty string.
  const std::vector<Case> cases = {
      {"{}", both(kUnconnected, kUnconnected)},
      {"[1,2]", both(kUnconnected, kUnconnected)},
      {R"({"google_drive":{"connected":true,"account_label":"me@example.com"}})",
       both(R"({"connected":true,"account_label":"me@example.com"})", kUnconnected)},
      {R"({"google_drive":{"connected":"true"},"github":{"connected":1}})", both(kUnconnected, kUnconnected)},
      {R"({"github":{"connected":true,"account_label":7}})", both(kUnconnected, R"({"connected":true,"account_label":null})")},
      {R"({"github":{"connected":false,"account_label":""}})", both(kUnconnected, R"({"connected":false,"account_label":""})")},
      {R"({"google_drive":"yes","github":{"connected":true,"account_label":"octo"}})",
       both(kUnconnected, R"({"connected":true,"account_label":"octo"})")},
  };
  for (const auto& c : cases) {
    util::Json answer = util::Json::parse(c.answer);
    EXPECT_EQ(commands::to_json(commands::read_integration_status(answer)), c.status) << c.answer;
  }
}

struct StatusService {
  StatusService(AppFixture& fx, int status, std::string body) {
    // The handler runs long after the constructor has returned, so status and body are captured by
    // copy. The recorder is reached through `this`, so the object must stay where it was built.
    service.server().Get("/api/desktop/integrations/status", [=, this](const httplib::Request& req,
                                                                       httplib::Response& res) {
      service.record(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
    testsupport::use_service(fx, service.base());
  }
  FakeServer service;
};

TEST(IntegrationStatus, AsksTheServiceWithTheSessionToken) {
  AppFixture fx;
  StatusService svc(fx, 200, R"({"github":{"connected":true,"account_label":"octo"}})");
  testsupport::sign_in(fx, "user-1");
  EXPECT_EQ(call(fx, "get_integration_status"),
            "ok:" + both(kUnconnected, R"({"connected":true,"account_label":"octo"})"));
  auto seen = svc.service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer token-user-1");
}

TEST(IntegrationStatus, Failures) {
  const std::string long_body(300, 'e');
  struct Case {
    bool signed_in;
    int status;
    std::string body;
    std::string answer;
  };
  // The error keeps at most 160 bytes of the service's body: 300 letters come back as 160, and an
  // empty body leaves nothing after the colon.
  const std::vector<Case> cases = {
      {false, 200, "{}", "err:Your session ended. Sign in again to use cloud."},
      {true, 401, long_body, "err:Could not load integrations: " + long_body.substr(0, 160)},
      {true, 500, "", "err:Could not load integrations: "},
  };
  for (const auto& c : cases) {
    AppFixture fx;
    StatusService svc(fx, c.status, c.body);
    if (c.signed_in) testsupport::sign_in(fx, "user-1");
    EXPECT_EQ(call(fx, "get_integration_status"), c.answer) << c.status;
    // Signed out, the command fails before a request is sent, so the service has recorded nothing.
    EXPECT_EQ(svc.service.seen().size(), c.signed_in ? 1u : 0u);
  }
  AppFixture fx;
  StatusService svc(fx, 200, "not json");
  testsupport::sign_in(fx, "user-1");
  EXPECT_EQ(call(fx, "get_integration_status").rfind("err:error decoding response body", 0), 0u);
}

}  // namespace
