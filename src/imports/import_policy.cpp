/*
 * Holds rules for fetching imported pages: which addresses may be reached, how a failed fetch is
 * worded, and how credentials are cut from a URL.
 */
#include "imports/import_policy.h"

#include "util/log.h"

namespace imports::import_policy {

util::http::AddressCheck address_check(const Settings& settings) {
  // The allowed address is copied into the lambda, so the check does not depend on `settings`
  // living on. A non-public address passes only when its text equals that one.
  return [allowed = settings.reachable_local_address](const sockaddr& address) -> util::Status {
    if (!util::http::is_non_public_address(address)) return {};
    if (allowed && *allowed == util::http::address_text(address)) return {};
    return util::err(kLocalRefused, util::ErrorKind::refused);
  };
}

util::Error fetch_failure(const std::string& prefix, const util::Error& client_error, std::chrono::seconds timeout) {
  std::string reason;
  switch (client_error.kind) {
    case util::ErrorKind::timed_out:
      reason = "the site did not answer in " + std::to_string(timeout.count()) + " s";
      break;
    case util::ErrorKind::incomplete:
      reason = "the site stopped sending";
      break;
    case util::ErrorKind::untrusted:
      reason = "the site's certificate is not valid for this address";
      break;
    case util::ErrorKind::network:
      reason = "the site could not be reached";
      break;
    case util::ErrorKind::damaged:
      reason = "the site's answer could not be read";
      break;
    default:
      // Other kinds keep the client's own message and are not logged; for the kinds above, that
      // message goes to the log and the user gets the plain reason.
      return util::err(prefix + client_error.message, client_error.kind);
  }
  util::log::write("import", prefix + client_error.message);
  return util::err(prefix + reason, client_error.kind);
}

std::string without_credentials(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t host_start = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string authority = url.substr(host_start, authority_end == std::string::npos ? std::string::npos
                                                                                            : authority_end - host_start);
  // The last "@" counts, so "user:p@ss@host" leaves "host". The authority ended at the first "/",
  // "?" or "#", so an "@" in the path is untouched.
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, host_start) + url.substr(host_start + at + 1);
}

}  // namespace imports::import_policy
