// util::http address ranges: which connection addresses stay on this computer or its networks.
#pragma once

#include <string>

struct sockaddr;

namespace util::http {

// True for addresses that lead to this computer or its networks rather than the public internet:
// loopback, private, shared, link-local, unspecified, multicast, reserved and documentation ranges (IPv4,
// IPv6 and IPv4-mapped IPv6).
bool is_non_public_address(const sockaddr& address);
// "127.0.0.1:8080" or "[::1]:443".
std::string address_text(const sockaddr& address);

}  // namespace util::http
