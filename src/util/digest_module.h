// The libcrypto side of util/digest.h, built as liblirvex_crypto.so (util-internal).
#pragma once

#include <cstddef>

namespace util::digest::detail {

struct DigestEntry {
  // A running hash (0: SHA-256, 1: BLAKE2b-512), or null.
  void* (*hash_start)(int algorithm);
  bool (*hash_update)(void* state, const void* data, std::size_t size);
  // Writes the digest to `out` (64 bytes at least) and returns its size, 0 on failure; the state stays valid.
  std::size_t (*hash_finish)(void* state, unsigned char* out);
  void (*hash_release)(void* state);
  // Padded standard base64 of `size` bytes into `out` (4 * ((size + 2) / 3) + 1 bytes); returns its length.
  std::size_t (*base64_encode)(const unsigned char* in, std::size_t size, char* out);
  // The bytes of a block of padded base64 (3 per 4 characters, padding decoded as zero bytes), or -1.
  long (*base64_decode)(const char* in, std::size_t size, unsigned char* out);
  // 1 when `signature` (64 bytes) is `key`'s (32 bytes) Ed25519 signature of the message, 0 when not, -1 on failure.
  int (*ed25519_verify)(const unsigned char* key, const unsigned char* signature, const unsigned char* message,
                        std::size_t size);
};

// The module's entry hands its table only to a caller of its own build (util/private_module.h).

inline constexpr const char* kDigestModuleFile = "liblirvex_crypto.so";
inline constexpr const char* kDigestModuleEntry = "lirvex_crypto_entry_for_build";

}  // namespace util::digest::detail
