// platform::linux::SecretCredentialStore: secrets in the desktop's Secret Service (libsecret), in the
// default collection. There is no fallback: when no service answers, every call fails.
#pragma once

#include "platform/credential_store.h"

namespace platform::linux_secret {

class SecretCredentialStore : public platform::CredentialStore {
 public:
  util::Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  util::Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  util::Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace platform::linux_secret
