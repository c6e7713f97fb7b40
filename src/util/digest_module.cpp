// liblirvex_crypto.so: util/digest.h through OpenSSL's libcrypto.
#include "util/digest_module.h"
#include "util/build_identity.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace {

// An unknown algorithm number leaves `md` null, so no context is allocated and the caller gets
// null, the same answer as for a failed allocation or initialisation.
void* hash_start(int algorithm) {
  const EVP_MD* md = algorithm == 0 ? EVP_sha256() : algorithm == 1 ? EVP_blake2b512() : nullptr;
  EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : nullptr;
  if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool hash_update(void* state, const void* data, std::size_t size) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data, size) == 1;
}

// EVP_DigestFinal_ex does not free the context, so hash_release is still due after this, whether
// it succeeded or not.
std::size_t hash_finish(void* state, unsigned char* out) {
  unsigned int size = 0;
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state), out, &size) == 1 ? size : 0;
}

void hash_release(void* state) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }

std::size_t base64_encode(const unsigned char* in, std::size_t size, char* out) {
  std::size_t written = 0;
  // EVP_EncodeBlock counts in int; long inputs go in whole groups of three.
  constexpr std::size_t kStep = (INT_MAX / 4) / 3 * 3;
  // The body runs once even for empty input, so `out` still gets its terminating null. Each full
  // step is 536870910 bytes, a multiple of three, and makes 715827880 characters, which fits an
  // int. Padding can therefore appear only after the last step, and each further step overwrites
  // the null left by the one before.
  do {
    const std::size_t n = size < kStep ? size : kStep;
    const int made = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + written), in, static_cast<int>(n));
    written += made > 0 ? static_cast<std::size_t>(made) : 0;
    in += n;
    size -= n;
  } while (size > 0);
  return written;
}

// Padding is not trimmed here: "TQ==" returns 3, for the byte "M" and two zero bytes, so the
// caller has to take off one byte for each "=".
long base64_decode(const char* in, std::size_t size, unsigned char* out) {
  if (size > INT_MAX) return -1;
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(in), static_cast<int>(size));
}

int ed25519_verify(const unsigned char* key, const unsigned char* signature, const unsigned char* message,
                   std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing and takes the message in
  // one call. Only a failed setup gives -1; after that, whatever is not a clear match counts as 0.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return -1;
  return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1 ? 1 : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* lirvex_crypto_entry_for_build(const char* build) {
  using namespace util::digest::detail;
  // The table is filled by position, so this order must follow the fields of DigestEntry. Being
  // static, it stays valid for as long as the module is loaded.
  static const DigestEntry entry{hash_start,    hash_update,   hash_finish,   hash_release,
                                 base64_encode, base64_decode, ed25519_verify};
  return util::same_build(build) ? &entry : nullptr;
}
