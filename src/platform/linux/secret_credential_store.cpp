/*
 * Keeps one secret per service and account pair through libsecret's synchronous calls, which block
 * the calling thread until they finish. The three methods share one schema, so get and remove find
 * what set stored under the same two attributes. Failures come back as error values built by
 * take_error.
 */
#include "platform/linux/secret_credential_store.h"

#include <libsecret/secret.h>

namespace platform::linux_secret {

namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it would hide
// secrets stored earlier.
const SecretSchema* schema() {
  static const SecretSchema s = {"app.lirvex.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Frees error, so callers must not touch it afterwards; fallback is the text when error is null or
// has no message.
util::Error take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return util::err(text);
}

}  // namespace

util::Result<std::optional<std::string>> SecretCredentialStore::get(const std::string& service,
                                                                    const std::string& account) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  if (error) return take_error(error, "secret lookup failed");
  // No match leaves both error and secret null: that is an empty optional, not a failure.
  if (!secret) return std::optional<std::string>();
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

util::Status SecretCredentialStore::set(const std::string& service, const std::string& account,
                                        const std::string& secret) {
  GError* error = nullptr;
  std::string label = service + " " + account;
  // Storing under attributes that already exist replaces the old secret.
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                               nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
  if (error || !stored) return take_error(error, "secret store failed");
  return {};
}

util::Status SecretCredentialStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // The returned flag is ignored because it is also false when nothing matched, so removing an
  // absent secret succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return take_error(error, "secret removal failed");
  return {};
}

}  // namespace platform::linux_secret
