/*
 * Decides whether a socket address belongs to the public internet and writes addresses as text.
 * IPv4 addresses are compared with a list of prefixes as 32-bit numbers in host order. IPv6
 * addresses are compared byte by byte in network order, after the forms that carry an IPv4 address
 * have been handed to the IPv4 test. The address must really be stored in the structure its family
 * names, because the code casts on that field alone.
 */
#include "util/http_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace util::http {
namespace {

bool v4_non_public(uint32_t a) {
  // Two addresses share a prefix when they are equal once the other bits are shifted out. For
  // 0xAC100000 with 12 bits, 0xAC140105 shifts to 0xAC1 and matches, while 0xAC200001 shifts to
  // 0xAC2 and does not. `bits` must be from 1 to 32, as a shift by 32 is undefined.
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
         in(0xC0586300, 24) ||  // the retired 6to4 relay anycast
         in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
         in(0xE0000000, 4) || in(0xF0000000, 4);
}

}  // namespace

bool is_non_public_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return v4_non_public(ntohl(v4.sin_addr.s_addr));
  }
  // A family other than IPv4 and IPv6 cannot be judged, so it counts as non-public.
  if (address.sa_family != AF_INET6) return true;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  const uint8_t* b = v6.sin6_addr.s6_addr;
  auto v4_at = [b](int at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
  };
  // Bytes missing from `prefix` count as zero, so a short list can stand for a long prefix. A last
  // partial byte is masked: {0xFC} with 7 bits uses mask 0xFE, so first bytes 0xFC and 0xFD both
  // match.
  auto in = [b](std::initializer_list<uint8_t> prefix, int bits) {
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
      const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
      const uint8_t want = i < prefix.size() ? prefix.begin()[i] : 0;
      if ((b[i] & mask) != (want & mask)) return false;
    }
    return true;
  };
  // Forms that carry an IPv4 address are as public as that address.
  if (in({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return v4_non_public(v4_at(12));  // mapped
  if (in({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96)) return v4_non_public(v4_at(12));  // translated
  // All 96 bits must match, with bytes 4 to 11 zero, so the local-use prefix, which has 0x01 in
  // byte 5, is not caught here and reaches its own test below.
  if (in({0x00, 0x64, 0xFF, 0x9B}, 96)) return v4_non_public(v4_at(12));                    // NAT64
  // This form holds the IPv4 address right after its 16-bit prefix, in bytes 2 to 5, not at the
  // end.
  if (in({0x20, 0x02}, 16)) return v4_non_public(v4_at(2));                                 // 6to4
  // The empty list asks for twelve zero bytes, whatever the last four are.
  return in({}, 96) ||                                       // unspecified, loopback, IPv4-compatible
         in({0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48) ||     // local-use NAT64
         in({0x01, 0x00}, 64) ||                             // discard-only
         in({0x20, 0x01, 0x00, 0x00}, 32) ||                 // Teredo
         in({0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48) ||     // benchmarking
         in({0x20, 0x01, 0x00, 0x10}, 28) ||                 // ORCHID
         in({0x20, 0x01, 0x00, 0x20}, 28) ||                 // ORCHIDv2
         in({0x20, 0x01, 0x0D, 0xB8}, 32) ||                 // documentation
         in({0x3F, 0xFF, 0x00}, 20) ||                       // documentation
         in({0x5F, 0x00}, 16) ||                             // segment routing
         in({0xFC}, 7) ||                                    // unique local
         in({0xFE, 0x80}, 9) ||                              // link-local and site-local
         in({0xFF}, 8);                                      // multicast
}

std::string address_text(const sockaddr& address) {
  // The IPv6 length is the larger of the two, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    // The brackets keep the port's colon apart from those of the address.
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "";
}

}  // namespace util::http
