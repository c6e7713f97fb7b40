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

// The sizes of what both sides hand each other, as this build lays them out: the module refuses a caller whose
// types differ (a module of another build, or one left from before a header changed) instead of misreading them.
// Raise the version when a change keeps every size.
inline constexpr std::size_t kHttpLayout = 1 + 1000 * (sizeof(Request) + 1000 * (sizeof(Options) +
    1000 * (sizeof(Response) + 1000 * (sizeof(UrlParts) + 1000 * sizeof(util::Result<Response>)))));

// The module's one export: its functions, or nothing when `layout` is not its own kHttpLayout.
using HttpEntryFn = const HttpEntry* (*)(std::size_t layout);

inline constexpr const char* kHttpModuleFile = "liblirvex_http.so";
inline constexpr const char* kHttpModuleEntry = "lirvex_http_entry";

}  // namespace util::http::detail
