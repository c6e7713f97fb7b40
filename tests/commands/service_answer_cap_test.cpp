// Every answer of the service and the sign-in provider has a cap: an answer above it is refused as it streams in,
// on every road, even when it would read as a good answer.
#include "app/deep_links.h"
#include "commands/cloud_world.h"
#include "config/version.h"
#include "util/http.h"

namespace {

using testsupport::call;
using testsupport::CloudWorld;
using testsupport::FakeServer;

// A good JSON answer, then blanks (which JSON allows) up to one byte above the default cap.
std::string padded(const std::string& json) {
  // With a cap of N bytes and 70 bytes of JSON, N - 69 blanks are added, which makes N + 1. The
  // JSON must not be longer than that total, because the subtraction is unsigned and would wrap.
  return json + std::string(util::http::kDefaultMaxBodyBytes + 1 - json.size(), ' ');
}

// For the roads that begin with a deep link and return nothing: name and payload of the latest
// event. It is empty when there was no event, and the search for the expected text then fails.
std::string last_event(CloudWorld& w) {
  auto events = w.fx.events->events();
  return events.empty() ? std::string() : events.back().first + " " + events.back().second;
}

TEST(ServiceAnswerCap, AnAnswerAboveTheCapIsRefusedOnEveryRoad) {
  struct Case {
    const char* name;
    // Serves the oversized answer and takes the road; answers what the user is told.
    std::function<std::string(CloudWorld&, FakeServer& provider)> run;
    std::string told;  // a part of what the user is told
  };
  // Used in both the served path and the link, so that the import asks for exactly the oversized
  // package.
  const std::string kId = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"token refresh",
       [](CloudWorld& w, FakeServer& provider) {
         // Apart from its length this is a complete token answer, so a refresh that read it would
         // have what it needs to go on.
         provider.server().Post("/auth/v1/token", [](const httplib::Request&, httplib::Response& res) {
           res.set_content(padded(R"({"access_token":"fresh","refresh_token":"r2","expires_in":3600})"),
                           "application/json");
         });
         auto s = w.fx.state().session->session();
         // Long past, so the sync has to refresh the session and calls the provider.
         s.expires_at = 1;
         EXPECT_TRUE(w.fx.state().session->set_session(s).ok());
         return call(w.fx, "cloud_sync_now");
       },
       "err:Could not reach Lirvex: response too large"},
      {"code exchange",
       [](CloudWorld& w, FakeServer&) {
         w.service.server().Post("/api/auth/desktop/exchange", [](const httplib::Request&, httplib::Response& res) {
           res.set_content(padded("{}"), "application/json");
         });
         // Has to be in place before the link is handled and equal the state in it, so that the
         // exchange is reached.
         w.fx.state().session->set_pending_auth_state("state-1");
         app::handle_deep_link(w.fx.app, "lirvex://auth/callback?code=c1&state=state-1");
         return last_event(w);
       },
       "response too large"},
      {"integration status",
       [](CloudWorld& w, FakeServer&) {
         // A plain {} is a valid status that reads as two unconnected providers, so the error here
         // comes from the size alone.
         w.service.server().Get("/api/desktop/integrations/status", [](const httplib::Request&, httplib::Response& res) {
           res.set_content(padded("{}"), "application/json");
         });
         return call(w.fx, "get_integration_status");
       },
       "err:response too large"},
      {"import package",
       [&kId](CloudWorld& w, FakeServer&) {
         w.service.server().Get("/api/desktop/import/package/" + kId, [](const httplib::Request&, httplib::Response& res) {
           // The padding makes this package too large, not its content: the file list is empty.
           res.set_content(padded(R"({"provider":"github","label":"repo","files":[]})"), "application/json");
         });
         app::handle_deep_link(w.fx.app, "lirvex://vault-import?package_id=" + kId);
         return last_event(w);
       },
       "response too large"},
      {"update check",
       [](CloudWorld& w, FakeServer&) {
         // The path contains the running version, so it is taken from the configuration; a number
         // written out here would stop matching when the version changes.
         w.service.server().Get(std::string("/api/desktop/updates/linux/x86_64/") + config::version(),
                                [](const httplib::Request&, httplib::Response& res) {
                                  // Were this answer read, 99.0.0 would be there to offer. The
                                  // refusal shows as a field of the command's answer and not as
                                  // the size message the other roads give.
                                  res.set_content(padded(R"({"version":"99.0.0"})"), "application/json");
                                });
         return call(w.fx, "check_for_updates");
       },
       "\"check_failed\":true"},
      {"web handoff",
       [](CloudWorld& w, FakeServer&) {
         w.service.server().Post("/api/auth/desktop/web-handoff", [](const httplib::Request&, httplib::Response& res) {
           res.set_content(padded(R"({"url":"https://lirvex.app/in"})"), "application/json");
         });
         return call(w.fx, "open_lirvex_web", R"({"path":"/settings"})");
       },
       "err:response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider comes first, then the variables that name it, then the world. They are
    // destroyed in reverse, so the provider is still there while the world shuts down.
    FakeServer provider;
    testsupport::ScopedEnv url("VITE_SUPABASE_URL", provider.base().c_str());
    testsupport::ScopedEnv key("VITE_SUPABASE_ANON_KEY", "anon-key");
    CloudWorld w;
    const std::string told = c.run(w, provider);
    // An answer that slipped through could be as long as the cap, so a failure prints no more than
    // its first 300 bytes.
    EXPECT_NE(told.find(c.told), std::string::npos) << told.substr(0, 300);
  }
}

}  // namespace
