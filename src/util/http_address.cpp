#include "util/http_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace util::http {
namespace {

bool v4_non_public(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
         in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
         in(0xE0000000, 4) || in(0xF0000000, 4);
}

}  // namespace

bool is_non_public_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return v4_non_public(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family != AF_INET6) return true;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  const uint8_t* b = v6.sin6_addr.s6_addr;
  auto zero = [b](int from, int to) { return std::all_of(b + from, b + to, [](uint8_t x) { return x == 0; }); };
  auto v4_at_end = [b] { return (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]; };
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_non_public(v4_at_end());  // IPv4-mapped
  static const uint8_t nat64[12] = {0x00, 0x64, 0xFF, 0x9B};
  if (std::memcmp(b, nat64, 12) == 0) return v4_non_public(v4_at_end());
  if (zero(0, 12)) return true;                                     // unspecified, loopback, IPv4-compatible
  if ((b[0] & 0xFE) == 0xFC) return true;                           // unique local
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return true;           // link-local and site-local
  if (b[0] == 0xFF) return true;                                    // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // documentation
  return false;
}

std::string address_text(const sockaddr& address) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "";
}

}  // namespace util::http
