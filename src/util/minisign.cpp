/*
 * Checks a file against a minisign signature and public key, both given as text. parse_public_key
 * yields the key that verify_file needs, and both first bring their text into minisign's line
 * form, which may itself come wrapped in base64. verify_file then makes two Ed25519 checks with
 * that key: one over the file or its hash, one over the first signature and the trusted comment.
 * It reports success only when both hold.
 */
#include "util/minisign.h"

#include "util/digest.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"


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

// Standard base64 with padding; blanks and line breaks are skipped. nullopt when it is not base64.
util::Result<std::optional<std::string>> from_base64(std::string_view text) {
  std::string packed;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') packed.push_back(c);
  return util::digest::base64_decode(packed);
}

constexpr size_t kSignatureBytes = 64;

// signature must point at 64 bytes; verify_file checks the decoded sizes before it calls this.
util::Result<bool> ed25519_verify(const PublicKey& key, const unsigned char* signature, std::string_view message) {
  return util::digest::ed25519_verify(key.key.data(), signature, message);
}

// The text itself when it already is a minisign file, else its base64 decoding when that is one.
util::Result<std::string> as_minisign_file(std::string_view text) {
  text = util::trim(text);
  if (util::starts_with(text, kUntrusted)) return std::string(text);
  auto decoded = from_base64(text);
  if (!decoded) return std::move(decoded).take_error();
  if (*decoded && util::starts_with(**decoded, kUntrusted)) return **decoded;
  // Neither form fits, so the text goes back as it is. A bare key line thus still works in
  // parse_public_key, while verify_file refuses such a text by its line count or prefixes.
  return std::string(text);
}

// Reads `file` whole (plain Ed25519) or hashes it (prehashed), in pieces.
util::Status read_file(const std::filesystem::path& file, const std::function<void(const unsigned char*, size_t)>& take) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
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
  auto file = as_minisign_file(text);
  if (!file) return std::move(file).take_error();
  auto lines = util::split_lines(*file);
  std::string_view key_line;
  for (std::string_view line : lines) {
    line = util::trim(line);
    if (!line.empty() && !util::starts_with(line, kUntrusted)) {
      key_line = line;
      break;
    }
  }
  auto decoded = from_base64(key_line);
  if (!decoded) return std::move(decoded).take_error();
  const std::optional<std::string>& raw = *decoded;
  // The 42 bytes are "Ed", 8 of key id and 32 of key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return util::err("invalid minisign public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

util::Status verify_file(const PublicKey& key, std::string_view signature, const std::filesystem::path& file) {
  auto text = as_minisign_file(signature);
  if (!text) return std::move(text).take_error();
  auto lines = util::split_lines(*text);
  // A signature has four lines: untrusted comment, signature, trusted comment and global
  // signature. Neither check covers the first comment.
  if (lines.size() < 4 || !util::starts_with(lines[0], kUntrusted) || !util::starts_with(lines[2], kTrusted)) {
    return util::err("malformed signature");
  }
  auto sig_decoded = from_base64(util::trim(lines[1]));
  if (!sig_decoded) return std::move(sig_decoded).take_error();
  auto global_decoded = from_base64(util::trim(lines[3]));
  if (!global_decoded) return std::move(global_decoded).take_error();
  const std::optional<std::string>& sig = *sig_decoded;
  const std::optional<std::string>& global = *global_decoded;
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
  // bare bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != kSignatureBytes) return util::err("malformed signature");
  // The two marks differ only in case: "ED" signs the file's Blake2b-512 hash, "Ed" the file's own
  // bytes.
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return util::err("unsupported signature algorithm");
  // The id only tells a wrong key early and with a clearer message; the proof is the Ed25519 check
  // below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return util::err("signature was made with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string message;
  std::optional<util::digest::Hash> hash;
  if (prehashed) {
    auto started = util::digest::Hash::start(util::digest::Algorithm::Blake2b512);
    if (!started) return std::move(started).take_error();
    hash.emplace(std::move(*started));
  }
  auto read = read_file(file, [&](const unsigned char* data, size_t n) {
    // A prehashed file is not held whole; a plain one is collected in memory, since the check
    // takes the full message at once.
    if (hash) hash->update(data, n);
    else message.append(reinterpret_cast<const char*>(data), n);
  });
  if (!read.ok()) return read;
  if (hash) {
    auto digest = hash->finish();
    if (!digest) return util::err("signature check unavailable");
    message = std::move(*digest);
  }
  auto matches = ed25519_verify(key, sig_bytes, message);
  if (!matches) return std::move(matches).take_error();
  if (!*matches) return util::err("signature does not match the file");
  // The trusted comment is bound to the signature, so it cannot be swapped.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), kSignatureBytes);
  // Starts after the 17 characters of "trusted comment: ". Unlike the base64 lines this one is not
  // trimmed, since blanks in the comment are part of what was signed.
  signed_comment.append(lines[2].substr(kTrusted.size()));
  auto comment_matches = ed25519_verify(key, reinterpret_cast<const unsigned char*>(global->data()), signed_comment);
  if (!comment_matches) return std::move(comment_matches).take_error();
  if (!*comment_matches) return util::err("signature's trusted comment does not verify");
  return {};
}

}  // namespace util::minisign
