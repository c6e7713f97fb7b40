/*
 * Decodes character references in one pass, copying the plain stretches between them whole.
 */
#include "imports/character_references.h"

namespace imports {

std::string decode_references(std::string_view text, std::span<const CharacterReference> refs) {
  std::string out;
  out.reserve(text.size());
  // Text before this index is already in `out`. A "&" that matches nothing only moves the search
  // on, so it is copied later with the stretch around it.
  size_t copied = 0;
  for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp)) {
    const CharacterReference* hit = nullptr;
    for (const auto& ref : refs) {
      if (text.substr(amp, ref.text.size()) == ref.text) {
        hit = &ref;
        break;
      }
    }
    if (!hit) {
      ++amp;
      continue;
    }
    out.append(text, copied, amp - copied);
    out += hit->decoded;
    amp += hit->text.size();
    copied = amp;
  }
  out.append(text, copied);
  return out;
}

}  // namespace imports
