// imports::import_policy: what every request of a link import may reach. Imports fetch addresses that a
// user pasted, so a connection to this computer or its networks is refused at every hop, decided on the
// address actually connected rather than on the text of the link.
#pragma once

#include "imports/settings.h"
#include "util/http.h"

#include <chrono>
#include <string>

namespace imports::import_policy {

inline constexpr const char* kLocalRefused =
    "Local URLs cannot be imported. To bring in a file from this computer, use Add files.";

// The check every request of an import makes: non-public addresses are refused with kLocalRefused, except
// the settings' reachable local address. It keeps its own copy of what it needs.
util::http::AddressCheck address_check(const Settings& settings);

// `prefix` and a plain reason for a request that failed before a whole answer came ("the site stopped
// sending"), or the client's own text where no plain reason fits; the client's text goes to the log.
util::Error fetch_failure(const std::string& prefix, const util::Error& client_error, std::chrono::seconds timeout);

// The address without a "user:password@" part (kept as it is when there is none).
std::string without_credentials(const std::string& url);

}  // namespace imports::import_policy
