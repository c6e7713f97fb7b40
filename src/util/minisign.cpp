#include "util/minisign.h"

#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace util::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Standard base64 with padding; blanks and line breaks are skipped.
std::optional<std::string> from_base64(std::string_view text) {
  std::string packed;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') packed.push_back(c);
  if (packed.size() % 4 != 0) return std::nullopt;
  std::string out(packed.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
  if (n < 0) return std::nullopt;
  // The decoder keeps the zero bytes that padding stands for, and accepts padding anywhere.
  size_t pad = 0;
  while (pad < 2 && pad < packed.size() && packed[packed.size() - 1 - pad] == '=') ++pad;
  if (packed.find('=') < packed.size() - pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

constexpr size_t kSignatureBytes = 64;

bool ed25519_verify(const PublicKey& key, const unsigned char* signature, std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, kSignatureBytes, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The text itself when it already is a minisign file, else its base64 decoding when that is one.
std::string as_minisign_file(std::string_view text) {
  text = util::trim(text);
  if (util::starts_with(text, kUntrusted)) return std::string(text);
  auto decoded = from_base64(text);
  if (decoded && util::starts_with(*decoded, kUntrusted)) return *decoded;
  return std::string(text);
}

// Reads `file` whole (plain Ed25519) or hashes it (prehashed), in pieces.
util::Status read_file(const std::filesystem::path& file, const std::function<void(const unsigned char*, size_t)>& take) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return util::err("could not read " + file.filename().string() + ": " + std::strerror(errno));
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err("could not read " + file.filename().string() + ": " + std::strerror(errno));
    if (n == 0) return {};
    take(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace

util::Result<PublicKey> parse_public_key(std::string_view text) {
  std::string file = as_minisign_file(text);
  auto lines = util::split_lines(file);
  std::string_view key_line;
  for (std::string_view line : lines) {
    line = util::trim(line);
    if (!line.empty() && !util::starts_with(line, kUntrusted)) {
      key_line = line;
      break;
    }
  }
  auto raw = from_base64(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return util::err("invalid minisign public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

util::Status verify_file(const PublicKey& key, std::string_view signature, const std::filesystem::path& file) {
  std::string text = as_minisign_file(signature);
  auto lines = util::split_lines(text);
  if (lines.size() < 4 || !util::starts_with(lines[0], kUntrusted) || !util::starts_with(lines[2], kTrusted)) {
    return util::err("malformed signature");
  }
  auto sig = from_base64(util::trim(lines[1]));
  auto global = from_base64(util::trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != kSignatureBytes) return util::err("malformed signature");
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return util::err("unsupported signature algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return util::err("signature was made with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string message;
  MdCtxPtr hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (prehashed && (!hash || EVP_DigestInit_ex(hash.get(), EVP_blake2b512(), nullptr) != 1)) {
    return util::err("signature check unavailable");
  }
  auto read = read_file(file, [&](const unsigned char* data, size_t n) {
    if (prehashed) EVP_DigestUpdate(hash.get(), data, n);
    else message.append(reinterpret_cast<const char*>(data), n);
  });
  if (!read.ok()) return read;
  if (prehashed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &size) != 1) return util::err("signature check unavailable");
    message.assign(reinterpret_cast<const char*>(digest), size);
  }
  if (!ed25519_verify(key, sig_bytes, message)) return util::err("signature does not match the file");
  // The trusted comment is bound to the signature, so it cannot be swapped.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), kSignatureBytes);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(key, reinterpret_cast<const unsigned char*>(global->data()), signed_comment)) {
    return util::err("signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace util::minisign
