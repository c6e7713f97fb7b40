// imports::decode_references: the one decoder of HTML character references that imported pages use; each
// caller names the references it decodes.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace imports {

struct CharacterReference {
  std::string_view text;     // as written, "&amp;"
  std::string_view decoded;  // "&"
};

// One pass from left to right, the first matching reference of `refs` at each "&": text that a decoding
// produced is never examined again, so "&amp;lt;" with both references listed becomes "&lt;".
std::string decode_references(std::string_view text, std::span<const CharacterReference> refs);

}  // namespace imports
