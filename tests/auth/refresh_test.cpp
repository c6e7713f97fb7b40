/*
 * Exercises how the session store hands out access tokens and refreshes them, against a local HTTP
 * server that plays the auth provider. A test points the environment at that server, installs a
 * session with set_session, calls ensure_access_token, and then compares the returned text, the
 * session in memory, the copy in the credential store and the settings in the database. Tests
 * about timing hold the server's answer behind a gate, wait until a request has arrived, change
 * something, and open the gate. The last two tests check which provider address and key are
 * chosen, and which addresses are refused.
 */
#include "auth/secure_store.h"
#include "auth/supabase.h"
#include "support/app_fixture.h"
#include "support/text_embedder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

using auth::supabase::now_seconds;
using auth::supabase::Session;
using auth::supabase::SessionStore;
using testsupport::FakeCredentialStore;
using testsupport::FakeServer;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Compared word for word. The same text is expected when the provider ends the sign-in and when
// there is no refresh token to send.
const std::string kEnded = "Your session ended. Sign in again to use cloud.";

// A fake auth provider: answers the refresh with a fixed status and body, optionally after `gate` opens.
struct Provider {
  // Must stay ahead of url: members are initialised in declaration order, and url takes its value
  // from server.base().
  FakeServer server;
  ScopedEnv url{"VITE_SUPABASE_URL", server.base().c_str()};
  ScopedEnv key{"VITE_SUPABASE_ANON_KEY", "anon-key"};
  std::atomic<int> status{200};
  std::string body;
  // Guards body and keeps it paired with status, as the handler runs on a server thread while the
  // test may call answer().
  std::mutex body_mutex;
  // Left unset, it has no shared state and requests are answered at once. A test that uses it must
  // assign it before the first request, because the handler reads it without a lock.
  std::shared_future<void> gate;
  // Counts the refresh requests received, including those still held at the gate.
  std::atomic<int> posts{0};
  // Fulfilled by the first request. Waiting on it is how a test knows that a refresh is under way.
  std::promise<void> arrived;
  // A promise can be fulfilled only once and throws on a second attempt, so this flag lets just
  // the first request do it.
  std::atomic<bool> arrived_set{false};

  Provider() {
    // The request is recorded, counted and announced before the gate, so a test can observe it
    // while its answer is still held back.
    server.server().Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
      server.record(req);
      ++posts;
      if (!arrived_set.exchange(true)) arrived.set_value();
      // Waits before taking the lock, so answer() is not blocked by a held request. Status and
      // body are read after the gate opens.
      if (gate.valid()) gate.wait();
      std::lock_guard lock(body_mutex);
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // The handler uses gate, body and the mutex through this, and those members are destroyed before
  // server is. Stopping has to come first, here in the destructor body.
  ~Provider() { server.stop(); }
  // Sets both values under one lock, so that a request never sees the status of one answer with
  // the body of another.
  void answer(int s, std::string b) {
    std::lock_guard lock(body_mutex);
    status = s;
    body = std::move(b);
  }
};

// A fresh database, credential store and session store for one scenario. The order of the members
// matters: the database lives in dir, and the store is created from meta and credentials.
struct Fixture {
  TempDir dir;
  db::DatabasePtr meta = db::Database::open(dir / "meta.db", testsupport::db_options()).value();
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<SessionStore> store = SessionStore::create(meta, credentials);

  // An optional result keeps a setting that was never written (nothing) apart from one that was
  // emptied ("").
  std::optional<std::string> setting(const std::string& key) { return meta->get_setting(key).value(); }
  // Reads the credential store directly, so it shows what was persisted, whatever the session
  // store holds in memory.
  std::optional<Session> kept() { return auth::secure_store::load_session(credentials.get()); }
};

// Derives each field from the user name, so sessions of two users differ in every text field. The
// usual expiry of 1 is long past and forces a refresh. The access token has no dots, so no expiry
// or user id can be read from it.
Session session(const std::string& user, std::optional<int64_t> expires_at) {
  Session s;
  s.access_token = "access-" + user;
  s.refresh_token = "refresh-" + user;
  s.email = user + "@example.com";
  s.expires_at = expires_at;
  s.user_id = user;
  return s;
}

// Folds success and failure into one string, so a single comparison checks both the outcome and
// its text.
std::string text(const util::Result<std::string>& r) { return r.ok() ? "ok:" + r.value() : "err:" + r.error(); }

// base64url of a JSON payload, for tokens with an "exp" claim.
std::string token_with_exp(const std::string& exp_json) {
  std::string payload = "{\"exp\":" + exp_json + "}";
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // bits collects input bytes and count says how many of its low bits are still to be written. For
  // the first byte, "{" (01111011), the top six bits are 30, which gives "e", and the two bits 11
  // wait for the next byte.
  int bits = 0, count = 0;
  for (unsigned char c : payload) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // Two or four bits may be left over. They are moved to the top of a last group of six and filled
  // with zeros, because the decoder rejects non-zero trailing bits. No "=" is added, as unpadded
  // text is accepted.
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  // Claims are read from the middle part alone, so the first and last parts need no real content.
  return "h." + out + ".s";
}

// A stored token is handed out with more than 90 seconds left. At exactly 90, when expired, or
// with no readable expiry, it is refreshed. If the session has no expiry of its own, the token's
// "exp" decides.
TEST(Refresh, StoredTokenIsHandedOutOnlyBeyondTheMargin) {
  Provider provider;
  provider.answer(200, R"({"access_token":"fresh","expires_in":3600})");
  struct Case {
    std::string name;
    std::optional<int64_t> expires_in;  // seconds from now
    std::string exp_claim;               // a token with this "exp" (seconds from now, or a literal); empty: none
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"91 seconds left", 91, "", false},
      {"90 seconds left", 90, "", true},
      {"expired", -10, "", true},
      {"expiry from the token", std::nullopt, "+3600", false},
      {"exponent in the token's expiry", std::nullopt, "1.7e9", true},
      {"no expiry at all", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    // The boundary is one second wide: a case that straddles a tick of the clock is run again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Each attempt needs its own fixture, because a refresh in the previous one has replaced the
      // stored token.
      Fixture fx;
      const int64_t now = now_seconds();
      Session s = session("u", std::nullopt);
      if (c.expires_in) s.expires_at = now + *c.expires_in;
      if (!c.exp_claim.empty()) {
        // A leading "+" means seconds from now, so +3600 becomes now + 3600. Other text goes into
        // the claim unchanged: 1.7e9 is a JSON number but not an integer, and so counts as no
        // expiry.
        s.access_token = token_with_exp(c.exp_claim[0] == '+' ? std::to_string(now + std::stoll(c.exp_claim.substr(1)))
                                                              : c.exp_claim);
      } else if (!c.expires_in) {
        // Without dots there is no payload to read, which leaves the expiry unknown.
        s.access_token = "opaque";
      }
      EXPECT_TRUE(fx.store->set_session(s).ok());
      // The provider is shared by all cases, so only the increase in requests says anything about
      // this one.
      int before = provider.posts;
      auto token = fx.store->ensure_access_token();
      // If the clock moved on, 91 seconds may have become 90 and a refresh would be correct, so
      // the result proves nothing and is thrown away.
      if (now_seconds() != now) continue;
      EXPECT_EQ(provider.posts - before, c.refreshes ? 1 : 0) << c.name;
      EXPECT_EQ(text(token), "ok:" + (c.refreshes ? std::string("fresh") : *s.access_token)) << c.name;
      break;
    }
  }
}

// The provider key travels as the bearer token and the user's refresh token in the JSON body. The
// expired access token is not sent.
TEST(Refresh, RequestCarriesTheProviderKeyAndTheRefreshToken) {
  Provider provider;
  provider.answer(200, R"({"access_token":"fresh","expires_at":4000000000})");
  Fixture fx;
  EXPECT_TRUE(fx.store->set_session(session("u", 1)).ok());
  ASSERT_EQ(text(fx.store->ensure_access_token()), "ok:fresh");
  auto seen = provider.server.seen();
  // Fatal, because the checks below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/auth/v1/token");
  EXPECT_EQ(seen[0].authorization, "Bearer anon-key");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"refresh_token":"refresh-u"})");
}

// Shows which fields of an answer win. A new refresh token replaces the old one, which otherwise
// stays. The stored e-mail and user id are kept even if the answer names others. The expiry is
// never carried over, since it belonged to the old token.
TEST(Refresh, AnswersAreMergedIntoTheStoredSession) {
  Provider provider;
  struct Case {
    std::string name;
    Session stored;
    std::string answer;
    Session expected;  // access token always "fresh"
  };
  Session no_user = session("u", 1);
  // With no stored user id, the id has to come from the new token.
  no_user.user_id.reset();
  // Builds an expected session: sets the new access token, then applies the one difference the
  // case is about. The session is taken by value, so the original is untouched.
  auto with = [](Session s, auto change) {
    s.access_token = "fresh";
    change(s);
    return s;
  };
  const std::string fresh_with_sub = "h.eyJzdWIiOiJzdWItdXNlciJ9.s";
  const std::vector<Case> cases = {
      {"expires_in", session("u", 1), R"({"access_token":"fresh","expires_in":3600})",
       with(session("u", 1), [](Session& s) { s.expires_at = 0; })},
      {"new refresh token", session("u", 1), R"({"access_token":"fresh","refresh_token":"r2","expires_at":7})",
       with(session("u", 1), [](Session& s) {
         s.refresh_token = "r2";
         s.expires_at = 7;
       })},
      {"stored e-mail stays", session("u", 1),
       R"({"access_token":"fresh","expires_at":7,"user":{"email":"b@example.com","id":"other"}})",
       with(session("u", 1), [](Session& s) { s.expires_at = 7; })},
      {"no expiry anywhere: none carried over", session("u", 1), R"({"access_token":"fresh"})",
       with(session("u", 1), [](Session& s) { s.expires_at.reset(); })},
      {"huge expires_in saturates", session("u", 1), R"({"access_token":"fresh","expires_in":9223372036854775807})",
       with(session("u", 1), [](Session& s) { s.expires_at = INT64_MAX; })},
      {"user id from the new token", no_user, "{\"access_token\":\"" + fresh_with_sub + "\"}",
       [&] {
         // Written out by hand because with() would set the access token to "fresh", and this case
         // needs the token that carries the user id.
         Session s = no_user;
         s.access_token = fresh_with_sub;
         s.expires_at.reset();
         s.user_id = "sub-user";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    Fixture fx;
    EXPECT_TRUE(fx.store->set_session(c.stored).ok());
    provider.answer(200, c.answer);
    // Taken before the call, so it is a lower bound for the time the store uses.
    const int64_t started = now_seconds();
    auto token = fx.store->ensure_access_token();
    ASSERT_TRUE(token.ok()) << c.name << ": " << token.error();
    Session expected = c.expected;
    if (c.name == "expires_in") {
      // The refresh reads the clock itself, which may have ticked since `started`.
      auto at = fx.store->session().expires_at;
      // Looks at the optional before its value. The expiry must lie between 3600 seconds after the
      // start and 3600 seconds after the present moment.
      ASSERT_TRUE(at && *at >= started + 3600 && *at <= now_seconds() + 3600) << c.name;
      // Replaces the 0 from the table with the checked time, so the comparisons below can cover
      // the whole session.
      expected.expires_at = at;
    }
    EXPECT_EQ(fx.store->session(), expected) << c.name;
    // The refreshed session must reach the credential store too, or a restart would bring back the
    // old tokens.
    EXPECT_EQ(fx.kept(), expected) << c.name;
  }
}

// A 400, a 401 or a 200 without an access token ends the sign-in. The other statuses count as
// network errors and leave the session able to try again later.
TEST(Refresh, FailuresAndTheEndOfTheSignIn) {
  Provider provider;
  struct Case {
    int status;
    std::string body;
    std::string error;
    bool ends;
  };
  const std::vector<Case> cases = {
      {401, "", kEnded, true},
      {400, "", kEnded, true},
      {200, R"({"refresh_token":"x"})", kEnded, true},
      {403, "", "Could not reach Lirvex: refresh HTTP 403 Forbidden", false},
      {500, "", "Could not reach Lirvex: refresh HTTP 500 Internal Server Error", false},
      {503, "", "Could not reach Lirvex: refresh HTTP 503 Service Unavailable", false},
  };
  for (const auto& c : cases) {
    Fixture fx;
    EXPECT_TRUE(fx.store->set_session(session("u", 1)).ok());
    provider.answer(c.status, c.body);
    auto answer = fx.store->ensure_access_token();
    EXPECT_EQ(text(answer), "err:" + c.error) << c.status;
    // Callers decide by the kind: only a new sign-in helps, or asking again later may.
    if (!answer.ok()) {
      EXPECT_EQ(answer.error_kind(), c.ends ? util::ErrorKind::session_ended : util::ErrorKind::network) << c.status;
    }
    // Ending the sign-in removes just the refresh token. The e-mail and user id stay, so info()
    // can still say whose session ended.
    Session expected = session("u", 1);
    if (c.ends) expected.refresh_token.reset();
    EXPECT_EQ(fx.kept(), expected) << c.status;
    // set_session has already emptied the setting, which is why a failure that does not end the
    // sign-in reads "" here and not a missing value.
    EXPECT_EQ(fx.setting("needs_reauth"), c.ends ? "1" : "") << c.status;
    EXPECT_TRUE(fx.store->info().logged_in);
    // The page offers "Sign in again" exactly when the sign-in has ended.
    EXPECT_EQ(fx.store->info().session_ended, c.ends) << c.status;
    EXPECT_EQ(auth::supabase::to_json(fx.store->info()),
              std::string(R"({"email":"u@example.com","logged_in":true,"user_id":"u")") + (c.ends ? R"(,"session_ended":true})" : "}"))
        << c.status;
    // With the refresh token gone there is nothing left to send, so the request count must not
    // move.
    if (c.ends) {
      // The next call fails without asking the provider again.
      int before = provider.posts;
      EXPECT_EQ(text(fx.store->ensure_access_token()), "err:" + kEnded);
      EXPECT_EQ(provider.posts, before);
    }
  }
}

// The needs_reauth setting blocks refreshing but not the use of a token that is still valid.
TEST(Refresh, EndedSignInStillHandsOutAValidToken) {
  Provider provider;
  Fixture fx;
  EXPECT_TRUE(fx.store->set_session(session("u", now_seconds() + 3600)).ok());
  // Has to follow set_session, which empties this setting when the session has an access token.
  ASSERT_TRUE(fx.meta->set_setting("needs_reauth", "1").ok());
  EXPECT_EQ(text(fx.store->ensure_access_token()), "ok:access-u");
  EXPECT_TRUE(fx.store->set_session(session("u", 1)).ok());
  ASSERT_TRUE(fx.meta->set_setting("needs_reauth", "1").ok());
  EXPECT_EQ(text(fx.store->ensure_access_token()), "err:" + kEnded);
  EXPECT_EQ(provider.posts, 0);
  // The setting alone prevented the request: the refresh token is still there and was not used up.
  EXPECT_EQ(fx.store->session().refresh_token, "refresh-u");
}

TEST(Refresh, SignedOutOrNoRefreshTokenEndsWithoutARequest) {
  Provider provider;
  Fixture fx;
  // Nothing has been stored yet, so this is the signed-out case.
  EXPECT_EQ(text(fx.store->ensure_access_token()), "err:" + kEnded);
  Session s = session("u", 1);
  s.refresh_token.reset();
  EXPECT_TRUE(fx.store->set_session(s).ok());
  EXPECT_EQ(text(fx.store->ensure_access_token()), "err:" + kEnded);
  // The set_session call above emptied the setting, so this value comes from the second failure.
  EXPECT_EQ(fx.setting("needs_reauth"), "1");
  EXPECT_EQ(provider.posts, 0);
}

TEST(Refresh, UnreachableProviderLeavesTheSessionAlone) {
  ScopedEnv url("VITE_SUPABASE_URL", "http://127.0.0.1:9");
  Fixture fx;
  EXPECT_TRUE(fx.store->set_session(session("u", 1)).ok());
  auto token = fx.store->ensure_access_token();
  ASSERT_FALSE(token.ok());
  // Only the start of the message is fixed. What follows it is left open.
  EXPECT_EQ(token.error().rfind("Could not reach Lirvex: ", 0), 0u) << token.error();
  // The refresh token survives, so a later call can try again.
  EXPECT_EQ(fx.kept(), session("u", 1));
}

TEST(Refresh, ConcurrentCallersShareOneRefresh) {
  Provider provider;
  provider.answer(200, R"({"access_token":"fresh","expires_in":3600})");
  std::promise<void> open;
  // Installed before any call, so the first refresh is certain to be held.
  provider.gate = open.get_future().share();
  Fixture fx;
  EXPECT_TRUE(fx.store->set_session(session("u", 1)).ok());
  auto first = std::async(std::launch::async, [&] { return text(fx.store->ensure_access_token()); });
  // Starts the second caller only once the first refresh has reached the provider.
  provider.arrived.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return text(fx.store->ensure_access_token()); });
  // The second caller may or may not have reached the store by now. Either way it must not send a
  // request: it shares the running refresh, or finds the fresh token with 3600 seconds left.
  open.set_value();
  EXPECT_EQ(first.get(), "ok:fresh");
  EXPECT_EQ(second.get(), "ok:fresh");
  EXPECT_EQ(provider.posts, 1);
}

// A refresh whose answer arrives after the session it was made for is gone changes nothing.
TEST(Refresh, LateAnswersNeverTouchALaterSession) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool sign_in_again;  // else: sign out
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"refresh vs sign-out", 200, R"({"access_token":"late","refresh_token":"late-r","expires_in":3600})", false,
       "err:" + kEnded},
      {"refresh vs new sign-in", 200, R"({"access_token":"late","refresh_token":"late-r","expires_in":3600})", true,
       "ok:access-new"},
      {"401 after new sign-in", 401, "", true, "ok:access-new"},
      {"401 after sign-out", 401, "", false, "err:" + kEnded},
  };
  for (const auto& c : cases) {
    // A new provider for each case, because its arrived promise and the gate each work only once.
    Provider provider;
    provider.answer(c.status, c.body);
    std::promise<void> open;
    provider.gate = open.get_future().share();
    Fixture fx;
    EXPECT_TRUE(fx.store->set_session(session("old", 1)).ok());
    auto pending = std::async(std::launch::async, [&] { return text(fx.store->ensure_access_token()); });
    // The session must change while the request is in flight, after the old refresh token was sent
    // and before its answer is seen.
    provider.arrived.get_future().wait();
    Session after = session("new", now_seconds() + 3600);
    if (c.sign_in_again) {
      EXPECT_TRUE(fx.store->set_session(after).ok());
    } else {
      fx.store->clear();
    }
    open.set_value();
    // The waiting caller is answered from the session that is current now: the new user's token
    // after a sign-in, the ended message after a sign-out. The late token is never returned.
    EXPECT_EQ(pending.get(), c.expected) << c.name;
    if (c.sign_in_again) {
      EXPECT_EQ(fx.store->session(), after) << c.name;
      EXPECT_EQ(fx.kept(), after) << c.name;
      // A late 401 concerns the old refresh token, so it must not mark the new sign-in as ended.
      EXPECT_EQ(fx.setting("needs_reauth"), "") << c.name;
      EXPECT_EQ(fx.setting("active_user_id"), "new") << c.name;
    } else {
      EXPECT_FALSE(fx.store->info().logged_in) << c.name;
      // A late success must not write a session back after the sign-out.
      EXPECT_EQ(fx.kept(), std::nullopt) << c.name;
      EXPECT_EQ(fx.setting("needs_reauth"), "") << c.name;
      EXPECT_EQ(fx.setting("active_user_id"), "") << c.name;
    }
  }
}

// A provider that never answers holds one caller only as long as the limits allow, and the next caller
// gets its turn.
TEST(Refresh, StalledProviderIsBoundedByTheTimeLimits) {
  Provider provider;
  provider.answer(200, R"({"access_token":"fresh","expires_in":3600})");
  std::promise<void> open;
  provider.gate = open.get_future().share();
  TempDir dir;
  auto meta = db::Database::open(dir / "meta.db", testsupport::db_options()).value();
  // Half a second for each of the two limits keeps the test short. The null credential store is
  // the cause of the failed set_session below.
  auto store = SessionStore::create(meta, nullptr, {std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
  EXPECT_FALSE(store->set_session(session("u", 1)).ok());  // no credential store: kept for this run only
  auto first = std::async(std::launch::async, [&] { return text(store->ensure_access_token()); });
  auto second = std::async(std::launch::async, [&] { return text(store->ensure_access_token()); });
  // The gate is still closed here, so only the time limits can have ended the calls. The 20
  // seconds merely keep a broken limit from hanging the test.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get().rfind("err:Could not reach Lirvex: ", 0), 0u);
  EXPECT_EQ(second.get().rfind("err:Could not reach Lirvex: ", 0), 0u);
  EXPECT_EQ(store->session(), session("u", 1));
  // Releases the handlers still waiting at the gate, so that the provider's destructor can stop
  // the server.
  open.set_value();
}

// The refresh token goes only where a bearer token may: https, or plain http to this computer.
TEST(Refresh, ProviderAddressIsHeldToHttps) {
  // A null pointer leaves the variable unset and "" sets it to nothing. The two differ: an empty
  // VITE_SUPABASE_URL is refused even though SUPABASE_URL holds a good address.
  struct Case {
    const char* vite;
    const char* plain;
    std::string refusal;  // empty: allowed
  };
  // Refusals name the setting and show only scheme, host and port: the path /x is left out, and
  // the ftp address appears with its default port 21.
  const Case cases[] = {
      {"http://192.0.2.2", nullptr, "The setting VITE_SUPABASE_URL (http://192.0.2.2) is not https"},
      {nullptr, "http://auth.example:8080/x", "The setting SUPABASE_URL (http://auth.example:8080) is not https"},
      {"", "https://b.example", "The setting VITE_SUPABASE_URL is empty"},
      {"ftp://a.example", nullptr, "The setting VITE_SUPABASE_URL (ftp://a.example:21) is not https"},
      {"https://a.example", nullptr, ""},
      {"http://127.0.0.1:9", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vite ? c.vite : "-") + " " + (c.plain ? c.plain : "-"));
    ScopedEnv vite("VITE_SUPABASE_URL", c.vite);
    ScopedEnv plain("SUPABASE_URL", c.plain);
    auto base = auth::supabase::auth_provider_base();
    if (c.refusal.empty()) {
      EXPECT_TRUE(base.ok());
      // An allowed address is not contacted, so the test needs no network for it.
      continue;
    }
    ASSERT_FALSE(base.ok());
    EXPECT_EQ(base.error().rfind(c.refusal, 0), 0u) << base.error();
    EXPECT_EQ(base.error_kind(), util::ErrorKind::refused);

    Fixture fx;
    // The expired session makes the store want a refresh, which is where the address is checked.
    EXPECT_TRUE(fx.store->set_session(session("u", 1)).ok());
    auto token = fx.store->ensure_access_token();
    ASSERT_FALSE(token.ok());
    // The caller gets the same refusal text, so it can tell the user which setting to correct.
    EXPECT_EQ(token.error(), base.error());
    EXPECT_EQ(token.error_kind(), util::ErrorKind::refused);
    // Not an ended sign-in: the session stays as it was.
    EXPECT_EQ(fx.kept(), session("u", 1));
    EXPECT_EQ(fx.setting("needs_reauth"), "");
  }
}

// The VITE_ name comes first, then the plain one, then the built-in value. An empty variable
// counts as set and is returned as it is; refusing it is left to auth_provider_base.
TEST(Refresh, ProviderSettingsComeFromTheEnvironmentInOrder) {
  struct Case {
    const char* vite;
    const char* plain;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://a.example", "https://b.example", "https://a.example"},
      {nullptr, "https://b.example", "https://b.example"},
      {"", "https://b.example", ""},
      {nullptr, nullptr, auth::settings::kAuthProviderUrl},
  };
  for (const auto& c : cases) {
    ScopedEnv vite("VITE_SUPABASE_URL", c.vite);
    ScopedEnv plain("SUPABASE_URL", c.plain);
    EXPECT_EQ(auth::supabase::supabase_url(), c.expected);
  }
  ScopedEnv vite("VITE_SUPABASE_ANON_KEY", nullptr);
  ScopedEnv plain("SUPABASE_ANON_KEY", "k2");
  EXPECT_EQ(auth::supabase::supabase_anon_key(), "k2");
  // Unsets the same variable inside the scope of plain, so neither name is set and the built-in
  // key is used.
  ScopedEnv none("SUPABASE_ANON_KEY", nullptr);
  EXPECT_EQ(auth::supabase::supabase_anon_key(), auth::settings::kAuthProviderAnonKey);
}

}  // namespace
