// The libcurl side of util::http, built as liblirvex_http.so (util-internal). libcurl and the ~26 libraries it
// pulls in (TLS, Kerberos, LDAP, SSH, ...) would cost every start of the program several milliseconds, so the
// module is opened by the first request or address that needs them.
#pragma once

#include "util/http.h"

#include <cstddef>

namespace util::http::detail {

struct HttpEntry {
  util::Result<Response> (*send)(const Request& request);
  util::Result<UrlParts> (*url_parts)(const std::string& url);
};

// The module's entry hands its table only to a caller of its own build (util/private_module.h): a module of
// another build (one left from before an update) is refused instead of misreading the types both sides share.

inline constexpr const char* kHttpModuleFile = "liblirvex_http.so";
inline constexpr const char* kHttpModuleEntry = "lirvex_http_entry_for_build";

}  // namespace util::http::detail
