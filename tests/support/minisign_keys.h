// A minisign key pair made for one test, signing files the way minisign does. No key is ever stored.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

class MinisignKeys {
 public:
  MinisignKeys() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The key file: comment line and base64 key line.
  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" + base64("Ed" + bytes(key_id_) + bytes(public_)) + "\n";
  }
  // The key file as base64 text (the configuration's form).
  std::string public_key_config() const { return base64(public_key_file()); }

  // A signature file for `data`: prehashed ("ED", BLAKE2b-512) unless `legacy`.
  std::string sign(std::string_view data, bool legacy = false,
                   const std::string& trusted = "timestamp:1700000000\tfile:package.deb") const {
    std::string message(data);
    if (!legacy) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string sig = detached(message);
    const std::string global = detached(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(legacy ? "Ed" : "ED") + bytes(key_id_) + sig) + "\ntrusted comment: " + trusted + "\n" +
           base64(global) + "\n";
  }

  static std::string base64(const std::string& raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

 private:
  template <size_t N>
  static std::string bytes(const std::array<uint8_t, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string detached(const std::string& message) const {
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return bytes(sig);
  }

  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
  std::array<uint8_t, 8> key_id_{};
};

}  // namespace testsupport
