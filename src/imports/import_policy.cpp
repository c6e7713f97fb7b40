#include "imports/import_policy.h"

#include <mutex>

namespace imports::import_policy {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_allowed;

}  // namespace

util::Status check_address(const sockaddr& address) {
  if (!util::http::is_non_public_address(address)) return {};
  {
    std::lock_guard lock(g_mutex);
    if (g_allowed && *g_allowed == util::http::address_text(address)) return {};
  }
  return util::err(kLocalRefused);
}

void allow_for_tests(std::optional<std::string> address_and_port) {
  std::lock_guard lock(g_mutex);
  g_allowed = std::move(address_and_port);
}

std::string without_credentials(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t host_start = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string authority = url.substr(host_start, authority_end == std::string::npos ? std::string::npos
                                                                                            : authority_end - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, host_start) + url.substr(host_start + at + 1);
}

}  // namespace imports::import_policy
