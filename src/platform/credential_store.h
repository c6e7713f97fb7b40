// platform::CredentialStore: the desktop's store of secrets, one secret per (service, account) pair.
// The core never sees how or where the secret is kept; without a store nothing is persisted.
#pragma once

#include "util/result.h"

#include <optional>
#include <string>

namespace platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, nothing when there is no item, or the store's error.
  virtual util::Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its secret.
  virtual util::Status set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Deletes the item; a missing item is no error.
  virtual util::Status remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace platform
