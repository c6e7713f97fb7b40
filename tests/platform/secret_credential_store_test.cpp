// Runs against a real Secret Service only inside scripts/test.d/secret_store.sh (a private D-Bus session with an
// unlocked keyring); elsewhere it is skipped.
#include "auth/secure_store.h"
#include "platform/linux/secret_credential_store.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Only the presence of the variable counts; an empty value switches the tests on too.
bool secret_service_session() { return std::getenv("LIRVEX_SECRET_SERVICE_TEST") != nullptr; }

TEST(SecretCredentialStore, StoresReplacesAndRemovesOneSecret) {
  if (!secret_service_session()) GTEST_SKIP() << "needs the secret-service session of scripts/test.d";
  platform::linux_secret::SecretCredentialStore store;
  // A fresh name for each run keeps secrets left by an earlier, broken-off run from being found by
  // the first get.
  const std::string service = "app.lirvex.test." + util::uuid_v4();
  // A secret that is not there is a success holding nullopt, not an error.
  EXPECT_EQ(store.get(service, "session").value(), std::nullopt);
  // The two escaped bytes are one UTF-8 letter, so the text must survive the store beyond plain
  // ASCII.
  ASSERT_TRUE(store.set(service, "session", "first \xc3\xa9").ok());
  ASSERT_TRUE(store.set(service, "other", "second").ok());
  EXPECT_EQ(store.get(service, "session").value(), "first \xc3\xa9");
  ASSERT_TRUE(store.set(service, "session", "replaced").ok());
  EXPECT_EQ(store.get(service, "session").value(), "replaced");
  EXPECT_EQ(store.get(service, "other").value(), "second");
  ASSERT_TRUE(store.remove(service, "session").ok());
  EXPECT_EQ(store.get(service, "session").value(), std::nullopt);
  // Removing what is already gone succeeds, so clearing can be repeated without a check
  // beforehand.
  EXPECT_TRUE(store.remove(service, "session").ok());
  EXPECT_EQ(store.get(service, "other").value(), "second");
  ASSERT_TRUE(store.remove(service, "other").ok());
}

TEST(SecretCredentialStore, SessionRoundTripsThroughTheStore) {
  if (!secret_service_session()) GTEST_SKIP() << "needs the secret-service session of scripts/test.d";
  platform::linux_secret::SecretCredentialStore store;
  auth::supabase::Session s;
  s.access_token = "at";
  s.refresh_token = "rt";
  // Above 2147483647, so a store that squeezed the time into a signed 32-bit number would fail the
  // comparison below.
  s.expires_at = 4000000000;
  s.user_id = "u";
  ASSERT_TRUE(auth::secure_store::save_session(&store, s).ok());
  EXPECT_EQ(auth::secure_store::load_session(&store), s);
  ASSERT_TRUE(auth::secure_store::clear_session(&store).ok());
  EXPECT_EQ(auth::secure_store::load_session(&store), std::nullopt);
}

// Without any Secret Service on the bus every call fails: nothing falls back to a file.
TEST(SecretCredentialStore, NoServiceMeansErrors) {
  // This test has its own variable because it needs the opposite session: with a keyring on the
  // bus these calls would succeed.
  if (!std::getenv("LIRVEX_NO_SECRET_SERVICE_TEST")) GTEST_SKIP() << "needs a session bus without a secret service";
  platform::linux_secret::SecretCredentialStore store;
  EXPECT_FALSE(store.set("app.lirvex.test", "session", "x").ok());
  EXPECT_FALSE(store.get("app.lirvex.test", "session").ok());
}

}  // namespace
