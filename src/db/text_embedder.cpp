/*
 * Turns embeddings into byte strings and back, least significant byte first whatever the machine's
 * own byte order, so 1.0f (bits 0x3F800000) becomes 00 00 80 3F.
 */
#include "db/text_embedder.h"

#include <bit>
#include <cstdint>

namespace db {

std::string embedding_to_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + static_cast<size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> bytes_to_embedding(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // Through unsigned char first: a byte such as 0x80 would otherwise sign-extend where char is
    // signed and set every higher bit.
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i * 4 + static_cast<size_t>(b)])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace db
