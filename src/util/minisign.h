// util::minisign: checks minisign signatures (Ed25519, plain or over a BLAKE2b-512 digest) through util/digest.h.
#pragma once

#include "util/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace util::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// A public key as minisign writes it (a comment line and the base64 key line), the bare key line, or the
// base64 text of the whole key file (the form configurations carry).
util::Result<PublicKey> parse_public_key(std::string_view text);

// Verifies `file` against a signature file's text (or the base64 text of a whole signature file): the key id
// must match, the signature must cover the file, and the global signature must cover the trusted comment.
util::Status verify_file(const PublicKey& key, std::string_view signature, const std::filesystem::path& file);

}  // namespace util::minisign
