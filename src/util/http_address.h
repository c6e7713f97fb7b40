// util::http address ranges: which connection addresses stay on this computer or its networks.
#pragma once

#include <string>

struct sockaddr;

namespace util::http {

// True for addresses that lead to this computer or its networks rather than the public internet:
// loopback, private, shared, link-local, unspecified, multicast, reserved, documentation and tunnel ranges
// (IPv4 and IPv6); an IPv6 form that carries an IPv4 address (mapped, translated, NAT64, 6to4) is judged by it.
bool is_non_public_address(const sockaddr& address);
// "127.0.0.1:8080" or "[::1]:443".
std::string address_text(const sockaddr& address);

}  // namespace util::http
