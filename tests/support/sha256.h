// The SHA-256 digest of bytes as lower-case hex, for fake download hosts.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace testsupport {

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {"0123456789abcdef"[d[i] >> 4], "0123456789abcdef"[d[i] & 15]};
  return out;
}

}  // namespace testsupport
