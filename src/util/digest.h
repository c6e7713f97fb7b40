// util::digest: hashes, base64 and Ed25519 checks. Their library (libcrypto) is needed by no MCP answer, so it
// lives in liblirvex_crypto.so, opened at the first use; every call that needs it names a module that cannot load.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util::digest {

enum class Algorithm { Sha256, Blake2b512 };

// A digest fed in pieces.
class Hash {
 public:
  static util::Result<Hash> start(Algorithm algorithm);
  Hash(Hash&& other) noexcept;
  Hash& operator=(Hash&&) = delete;
  ~Hash();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The raw digest of everything fed so far.
  util::Result<std::string> finish();

 private:
  explicit Hash(void* state) : state_(state) {}
  void* state_;
  bool failed_ = false;
};

// The raw SHA-256 digest of `bytes`.
util::Result<std::string> sha256(std::string_view bytes);

// Lower-case hexadecimal of raw bytes.
std::string hex(std::string_view bytes);

// Padded standard base64.
util::Result<std::string> base64_encode(std::string_view bytes);
// The bytes of padded standard base64 without blanks; nullopt when `text` is not exactly that.
util::Result<std::optional<std::string>> base64_decode(std::string_view text);

// Whether `signature` (64 bytes) is the Ed25519 signature of `message` by `key` (32 bytes).
util::Result<bool> ed25519_verify(const unsigned char* key, const unsigned char* signature, std::string_view message);

// Equality whose time does not depend on where the first difference is (only on the sizes).
bool same_bytes(std::string_view a, std::string_view b);

}  // namespace util::digest
