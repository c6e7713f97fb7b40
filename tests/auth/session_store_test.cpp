/*
 * Checks what the session store keeps, where it keeps it and what a restart finds again. Tokens
 * and profile go to the credential store, while the active user, the re-login mark and the pending
 * sign-in state are settings in the database. The tests change a store through its methods, then
 * read both places directly or open a second store over them, which stands for a restart. Further
 * tests cover the move of a session from the old database setting, and the choice of the service
 * address.
 */
#include "auth/secure_store.h"
#include "auth/supabase.h"
#include "support/app_fixture.h"
#include "support/text_embedder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using auth::supabase::Session;
using auth::supabase::SessionStore;
using testsupport::FakeCredentialStore;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// {"sub":"sub-user"}
const std::string kTokenWithSub = "h.eyJzdWIiOiJzdWItdXNlciJ9.s";

// The two places that outlive a session store. The store itself is not a member, so a test can
// prepare their contents before opening it.
struct Store {
  TempDir dir;
  db::DatabasePtr meta = db::Database::open(dir / "meta.db", testsupport::db_options()).value();
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();

  // Each call builds a new session store over the same database and credentials, so whatever it
  // knows was persisted.
  std::shared_ptr<SessionStore> open() { return SessionStore::create(meta, credentials); }
  // Nothing means the setting was never written, "" that it was emptied. Several tests rely on the
  // difference.
  std::optional<std::string> setting(const std::string& key) { return meta->get_setting(key).value(); }
  // Puts a session in place without going through a session store, and so without touching any
  // setting.
  void keep(const Session& s) { ASSERT_TRUE(auth::secure_store::save_session(credentials.get(), s).ok()); }
  std::optional<Session> kept() { return auth::secure_store::load_session(credentials.get()); }
};

// All values are fixed, so two calls with the same user compare equal and a test can rebuild the
// session it expects.
Session signed_in(const std::string& user) {
  Session s;
  s.access_token = "access-" + user;
  s.refresh_token = "refresh-" + user;
  s.email = user + "@example.com";
  s.expires_at = 4000000000;
  s.user_id = user;
  return s;
}

// A stored session wins if it has an access token. Otherwise the legacy setting is used when it
// can be read and has something in it, and failing that the stored session stays as it is.
TEST(SessionStore, StartsFromTheStoredSessionOrTheLegacyValue) {
  Session legacy = signed_in("legacy");
  Session keychain_without_token;
  keychain_without_token.email = "left@example.com";
  struct Case {
    std::string name;
    std::optional<Session> stored;
    std::string legacy_value;
    std::optional<std::string> expected_user;  // nothing: signed out
    std::optional<std::string> expected_email;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", std::nullopt, "", std::nullopt, std::nullopt},
      {"stored session", signed_in("kept"), "", "kept", "kept@example.com"},
      {"legacy wins over a stored session without token", keychain_without_token,
       auth::secure_store::session_json(legacy), "legacy", "legacy@example.com"},
      {"stored session with token keeps, legacy ignored", signed_in("kept"), auth::secure_store::session_json(legacy),
       "kept", "kept@example.com"},
      {"empty legacy object", keychain_without_token, "{}", std::nullopt, "left@example.com"},
      {"unreadable legacy value", std::nullopt, "{not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Store st;
    if (c.stored) st.keep(*c.stored);
    if (!c.legacy_value.empty()) {
      // Written only for a non-empty value, so the other cases also cover a database in which the
      // setting never existed.
      ASSERT_TRUE(st.meta->set_setting("session_json", c.legacy_value).ok());
    }
    auto store = st.open();
    EXPECT_EQ(store->user_id(), c.expected_user) << c.name;
    EXPECT_EQ(store->email(), c.expected_email) << c.name;
    if (!c.legacy_value.empty()) {
      // The legacy setting is emptied whether its value was used, ignored or unreadable.
      EXPECT_EQ(st.setting("session_json"), "") << c.name;
    }
    if (c.expected_user == "legacy") {
      // A legacy session that was taken over must also have moved to the credential store, since
      // its old copy is now gone.
      EXPECT_EQ(st.kept(), legacy) << c.name;
    }
    // Construction writes neither of these.
    EXPECT_EQ(st.setting("active_user_id"), std::nullopt) << c.name;
    EXPECT_EQ(st.setting("needs_reauth"), std::nullopt) << c.name;
  }
}

TEST(SessionStore, MissingUserIdComesFromTheTokenAndIsStored) {
  Store st;
  Session s;
  s.access_token = kTokenWithSub;
  st.keep(s);
  auto store = st.open();
  EXPECT_EQ(store->user_id(), "sub-user");
  // The id is written back, not just worked out in memory.
  EXPECT_EQ(st.kept()->user_id, "sub-user");
}

// The emptied legacy value leaves no copy in the database file or its log.
TEST(SessionStore, LegacyValueLeavesNoCopyBehind) {
  Store st;
  // A distinctive text, so that finding it in the raw files can only mean a leftover copy.
  const std::string secret = "legacy-refresh-token-7f3a9c";
  Session legacy = signed_in("legacy");
  legacy.refresh_token = secret;
  ASSERT_TRUE(st.meta->set_setting("session_json", auth::secure_store::session_json(legacy)).ok());
  // A larger write after the secret, so the secret is not simply the last thing written.
  ASSERT_TRUE(st.meta->set_setting("filler", std::string(5000, 'x')).ok());
  auto store = st.open();
  EXPECT_EQ(store->user_id(), "legacy");
  // Searched as raw bytes, because SQLite can leave old content in its pages and in the
  // write-ahead log after a value is replaced. A log file that does not exist reads as empty.
  for (const char* file : {"meta.db", "meta.db-wal"}) {
    std::ifstream in(st.dir / file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << file;
  }
}

// A full session sets the active user and empties the re-login mark. A partial one leaves alone
// the settings it has no value for.
TEST(SessionStore, SetSessionPersistsThenInstalls) {
  Store st;
  auto store = st.open();
  ASSERT_TRUE(st.meta->set_setting("needs_reauth", "1").ok());
  EXPECT_TRUE(store->set_session(signed_in("u1")).ok());
  EXPECT_EQ(st.kept(), signed_in("u1"));
  EXPECT_EQ(st.setting("active_user_id"), "u1");
  EXPECT_EQ(st.setting("needs_reauth"), "");
  EXPECT_EQ(auth::supabase::to_json(store->info()), R"({"email":"u1@example.com","logged_in":true,"user_id":"u1"})");

  // No user id: "active_user_id" stays; no access token: "needs_reauth" stays.
  ASSERT_TRUE(st.meta->set_setting("needs_reauth", "1").ok());
  // Has neither an access token nor a user id, just an e-mail.
  Session partial;
  partial.email = "x@example.com";
  EXPECT_TRUE(store->set_session(partial).ok());
  EXPECT_EQ(st.setting("active_user_id"), "u1");
  EXPECT_EQ(st.setting("needs_reauth"), "1");
  // Being logged in depends on the access token; an e-mail alone is not enough.
  EXPECT_FALSE(store->info().logged_in);

  // A restart finds the last stored session.
  EXPECT_TRUE(store->set_session(signed_in("u2")).ok());
  EXPECT_EQ(st.open()->user_id(), "u2");
}

TEST(SessionStore, UnreachableCredentialStoreKeepsTheSessionForThisRunOnly) {
  Store st;
  // Set before opening, so that construction meets the failure too.
  st.credentials->fail_with("no secret service");
  auto store = st.open();
  auto stored = store->set_session(signed_in("u1"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "no secret service");  // the caller hears it
  // The session is installed in memory although storing it failed.
  EXPECT_EQ(store->user_id(), "u1");
  // The store works again from here, so the empty result below shows that nothing was written, not
  // that reading failed.
  st.credentials->fail_with(std::nullopt);
  EXPECT_EQ(st.kept(), std::nullopt);
  EXPECT_EQ(st.open()->user_id(), std::nullopt);
}

TEST(SessionStore, NeedsReauthDropsOnlyTheRefreshToken) {
  Store st;
  auto store = st.open();
  EXPECT_TRUE(store->set_session(signed_in("u1")).ok());
  store->mark_needs_reauth();
  EXPECT_EQ(auth::supabase::to_json(store->info()), R"({"email":"u1@example.com","logged_in":true,"user_id":"u1","session_ended":true})");
  // The access token must remain, because it may still be valid for a while.
  Session expected = signed_in("u1");
  expected.refresh_token.reset();
  EXPECT_EQ(st.kept(), expected);
  EXPECT_EQ(st.setting("needs_reauth"), "1");
}

TEST(SessionStore, ClearSignsOutEverywhere) {
  Store st;
  auto store = st.open();
  store->clear();  // nothing stored: no error
  EXPECT_TRUE(store->set_session(signed_in("u1")).ok());
  store->set_pending_auth_state("pending-1");
  // Signing out removes the stored session and empties both settings, but forgets the pending
  // sign-in only in memory.
  store->clear();
  EXPECT_EQ(auth::supabase::to_json(store->info()), R"({"email":null,"logged_in":false,"user_id":null})");
  EXPECT_EQ(st.kept(), std::nullopt);
  EXPECT_EQ(st.setting("active_user_id"), "");
  EXPECT_EQ(st.setting("needs_reauth"), "");
  EXPECT_EQ(store->pending_auth_state(), std::nullopt);
  // The setting stays, so the sign-in is pending again after a restart.
  EXPECT_EQ(st.setting("desktop_auth_state"), "pending-1");
  EXPECT_EQ(st.open()->pending_auth_state(), "pending-1");
}

TEST(SessionStore, PendingStateSurvivesRestartsUntilCleared) {
  Store st;
  // An empty setting must read as no pending sign-in, as that is what clearing leaves behind.
  ASSERT_TRUE(st.meta->set_setting("desktop_auth_state", "").ok());
  EXPECT_EQ(st.open()->pending_auth_state(), std::nullopt);
  auto store = st.open();
  store->set_pending_auth_state("s1");
  // The second value replaces the first: only one sign-in can be pending.
  store->set_pending_auth_state("s2");
  EXPECT_EQ(store->pending_auth_state(), "s2");
  EXPECT_EQ(st.open()->pending_auth_state(), "s2");
  store->clear_pending_auth_state();
  EXPECT_EQ(st.setting("desktop_auth_state"), "");
  EXPECT_EQ(st.open()->pending_auth_state(), std::nullopt);
}

TEST(SessionStore, ApiBaseAndLoginAddress) {
  struct Case {
    const char* api;
    const char* vite;
    std::string base;
    // A refused address leaves the base empty, so there is no fallback to the second variable or
    // to the default address.
    std::string refused;  // what the refusal says; empty when the address is taken
  };
  // The tail shared by all refusals. Each case puts the setting's name and the reason in front of
  // it, without the path or query, which may hold a secret.
  const std::string why = ", so it is refused: the service address must use https (plain http only to this "
                          "computer). Nothing is signed in or sent until it is corrected or removed.";
  const std::vector<Case> cases = {
      {nullptr, nullptr, auth::supabase::kDefaultApiBase, ""},
      {"http://127.0.0.1:5000/", nullptr, "http://127.0.0.1:5000/", ""},
      {nullptr, "https://staging.example", "https://staging.example", ""},
      {"https://first.example", "https://second.example", "https://first.example", ""},
      // Tokens go to this address: plain http only to this computer, and never the real service instead.
      {"http://elsewhere.example/x?key=secret", nullptr, "",
       "The setting LIRVEX_API_URL (http://elsewhere.example) is not https" + why},
      {"", "https://second.example", "", "The setting LIRVEX_API_URL is empty" + why},
      {nullptr, "ftp:nothing", "", "The setting VITE_LIRVEX_API_URL is not a web address" + why},
  };
  for (const auto& c : cases) {
    // Both variables are set before the store is opened and hold for the rest of the case.
    ScopedEnv api("LIRVEX_API_URL", c.api);
    ScopedEnv vite("VITE_LIRVEX_API_URL", c.vite);
    Store st;
    auto store = st.open();
    SCOPED_TRACE(std::string(c.api ? c.api : "-") + " " + (c.vite ? c.vite : "-"));
    EXPECT_EQ(store->api_base(), c.base);
    EXPECT_EQ(store->api_base_refused().value_or(""), c.refused);
  }
  ScopedEnv api("LIRVEX_API_URL", "https://svc.example/");
  Store st;
  auto store = st.open();
  // The base is used as written, so its trailing slash stays and the path adds its own.
  EXPECT_EQ(store->login_url("0f8e2a4c-1111-4222-8333-444455556666"),
            "https://svc.example//auth/sign-in?desktop=1&state=0f8e2a4c-1111-4222-8333-444455556666");
  // The state is percent-encoded: an unescaped "&" would end the parameter early. The "~" stays
  // plain.
  EXPECT_EQ(store->login_url("a b&c~"), "https://svc.example//auth/sign-in?desktop=1&state=a%20b%26c~");
}

TEST(SessionStore, CredentialItemUsesTheApplicationIdentifier) {
  Store st;
  EXPECT_TRUE(st.open()->set_session(signed_in("u1")).ok());
  // Both names are spelled out because they are the address of existing sign-ins: if either
  // changed, a stored session would no longer be found.
  auto item = st.credentials->get("app.lirvex.Lirvex", "session");
  // The lookup must succeed and also find an item, as a missing item is not an error.
  ASSERT_TRUE(item.ok() && item.value());
  EXPECT_EQ(*item.value(), auth::secure_store::session_json(signed_in("u1")));
}

}  // namespace
