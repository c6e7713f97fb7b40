// Requests that carry a secret or vault content never follow a redirect to another host.
#include "app/deep_links.h"
#include "commands/cloud_world.h"

namespace {

using testsupport::call;
using testsupport::CloudWorld;
using testsupport::FakeServer;

// Another host that records whatever reaches it.
struct Trap {
  Trap() {
    // Recording is all the handler does: a followed redirect shows up as an entry in seen().
    auto record = [this](const httplib::Request& req, httplib::Response&) { server.record(req); };
    server.server().Get(".*", record);
    server.server().Post(".*", record);
    server.server().Put(".*", record);
  }
  // A loopback address of its own makes this a different host, not merely a different port.
  FakeServer server{"127.0.0.2"};
};

TEST(RedirectedSecrets, StayWithTheHostTheyWereMeantFor) {
  struct Case {
    const char* name;
    // Sets up the redirect and runs the request; answers what the user is told.
    std::function<std::string(CloudWorld&, const std::string& trap)> run;
  };
  FakeServer provider;
  const Case cases[] = {
      {"token refresh (refresh token and key)",
       [&provider](CloudWorld& w, const std::string& trap) {
         provider.server().Post("/auth/v1/token", [trap](const httplib::Request&, httplib::Response& res) {
           // A 307 asks the client to repeat the POST with its body, so following it would hand
           // the refresh token to the trap.
           res.set_redirect(trap + "/auth/v1/token", 307);
         });
         auto s = w.fx.state().session->session();
         // An expiry this far in the past makes the sync refresh the session first, which is the
         // request under test.
         s.expires_at = 1;
         EXPECT_TRUE(w.fx.state().session->set_session(s).ok());
         return call(w.fx, "cloud_sync_now");
       }},
      {"code exchange (code and state)",
       [](CloudWorld& w, const std::string& trap) {
         w.service.server().Post("/api/auth/desktop/exchange", [trap](const httplib::Request&, httplib::Response& res) {
           res.set_redirect(trap + "/exchange", 307);
         });
         // Set to the same value as the state in the link, so that the callback gets as far as the
         // exchange.
         w.fx.state().session->set_pending_auth_state("state-1");
         app::handle_deep_link(w.fx.app, "lirvex://auth/callback?code=c1&state=state-1");
         auto events = w.fx.events->events();
         // Handling a link returns nothing, so the latest event stands for what the user is told.
         // Without an event the string is empty and the message check below fails.
         return events.empty() ? std::string() : events.back().first + " " + events.back().second;
       }},
      {"manifest push (vault text)",
       [](CloudWorld& w, const std::string& trap) {
         w.add_file("f1", "f1.md", "private text");
         w.push_redirect = trap + "/push";
         return call(w.fx, "cloud_sync_now");
       }},
      {"original upload (file bytes)",
       [](CloudWorld& w, const std::string& trap) {
         w.add_file("f1", "f1.md", "private text");
         // Only the upload is redirected here; the push is left as it is.
         w.put_redirect = trap + "/put";
         return call(w.fx, "cloud_sync_now");
       }},
  };
  testsupport::ScopedEnv url("VITE_SUPABASE_URL", provider.base().c_str());
  testsupport::ScopedEnv key("VITE_SUPABASE_ANON_KEY", "anon-key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w;
    Trap trap;
    const std::string told = c.run(w, trap.server.base());
    // The text after << is evaluated only if the check fails, and then there is at least one
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(trap.server.seen().empty()) << trap.server.seen().front().path;
    // An empty trap alone would also fit a request that failed earlier for another reason. The
    // message proves that the redirect was met and refused.
    EXPECT_NE(told.find("redirect to another origin refused: " + trap.server.base()), std::string::npos) << told;
  }
}

}  // namespace
