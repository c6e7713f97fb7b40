#include "util/minisign.h"

#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace util::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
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
  if (sodium_init() < 0) return util::err("signature check unavailable");
  std::string text = as_minisign_file(signature);
  auto lines = util::split_lines(text);
  if (lines.size() < 4 || !util::starts_with(lines[0], kUntrusted) || !util::starts_with(lines[2], kTrusted)) {
    return util::err("malformed signature");
  }
  auto sig = from_base64(util::trim(lines[1]));
  auto global = from_base64(util::trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return util::err("malformed signature");
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return util::err("unsupported signature algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return util::err("signature was made with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string message;
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto read = read_file(file, [&](const unsigned char* data, size_t n) {
    if (prehashed) crypto_generichash_update(&hash, data, n);
    else message.append(reinterpret_cast<const char*>(data), n);
  });
  if (!read.ok()) return read;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash, digest, sizeof digest);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0) {
    return util::err("signature does not match the file");
  }
  // The trusted comment is bound to the signature, so it cannot be swapped.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return util::err("signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace util::minisign
