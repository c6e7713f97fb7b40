// imports::import_policy: what every request of a link import may reach. Imports fetch addresses that a
// user pasted, so a connection to this computer or its networks is refused at every hop, decided on the
// address actually connected rather than on the text of the link.
#pragma once

#include "util/http.h"

#include <optional>
#include <string>

namespace imports::import_policy {

inline constexpr const char* kLocalRefused = "Local URLs cannot be imported";

// Refuses non-public addresses with kLocalRefused (except the one test allowance below).
util::Status check_address(const sockaddr& address);

// Tests reach their fake on 127.0.0.1 by naming exactly one address and port ("127.0.0.1:40123") that
// check_address lets through. The product never calls this.
void allow_for_tests(std::optional<std::string> address_and_port);

// The address without a "user:password@" part (kept as it is when there is none).
std::string without_credentials(const std::string& url);

}  // namespace imports::import_policy
