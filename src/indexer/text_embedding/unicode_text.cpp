/*
 * Turns UTF-8 into code points and back, and classifies characters by utf8proc's Unicode
 * categories plus a few fixed ranges. The functions share no state and can be called in any order.
 * Undecodable bytes raise no error but become U+FFFD. Lower-casing goes character by character,
 * except that a capital sigma looks at its neighbours on both sides. Normalising makes a round
 * trip through UTF-8, because utf8proc_map works on bytes.
 */
#include "indexer/text_embedding/unicode_text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace indexer::text_embedding {
namespace {

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// Letter categories alone are not enough: the Roman numeral U+2160 is a number (Nl) but
// lower-cases to U+2170, so a case mapping counts too.
bool is_cased(char32_t c) {
  auto cat = category(c);
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  auto v = static_cast<utf8proc_int32_t>(c);
  return utf8proc_tolower(v) != v || utf8proc_toupper(v) != v;
}

bool is_case_ignorable(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {  // word-break MidLetter, MidNumLet and Single_Quote
    case U'\'': case U'.': case U':': case 0x00B7: case 0x0387: case 0x055F: case 0x05F4: case 0x2018:
    case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// The first character that is not ignorable decides; running out of text means false. The
// ignorable test comes first, so a character that is both ignorable and cased is skipped. It is a
// template because to_lower walks backwards before a sigma and forwards after it.
template <typename It>
bool case_ignorable_then_cased(It begin, It end) {
  for (It it = begin; it != end; ++it) {
    if (is_case_ignorable(*it)) continue;
    return is_cased(*it);
  }
  return false;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Skip the maximal invalid prefix: the lead byte and any continuation bytes after it.
      out.push_back(0xFFFD);
      // E2 82 41 skips two bytes for one U+FFFD and goes on at 41. A stray continuation byte is
      // skipped alone, so 80 80 gives two.
      utf8proc_ssize_t skip = 1;
      while (skip < left && (p[skip] & 0xC0) == 0x80 && skip < 4 && (p[0] & 0xC0) != 0x80) ++skip;
      p += skip;
      left -= skip;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8proc_uint8_t buf[4];
  for (char32_t c : text) {
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    // A value above U+10FFFF has no encoding and yields 0.
    if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

bool is_other_control(char32_t c) {
  // These three are in category Cc, so they must be let through before the switch.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  // In ASCII, symbols such as $ and + count although their categories are Sc and Sm; beyond ASCII
  // the category decides, so U+20AC does not count.
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_nonspacing_mark(char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; }

// The underscore is connector punctuation, so both this and is_punctuation accept it.
bool is_word_char(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// Kana and Hangul syllables lie outside these ranges.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// utf8proc_tolower returns a single code point, so a two-character result has to be built by hand.
// Without context a capital sigma becomes U+03C3 here.
std::u32string to_lower_char(char32_t c) {
  // The one unconditional special case with a multi-character lower-case form.
  if (c == 0x0130) return std::u32string{U'i', 0x0307};
  return std::u32string(1, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

std::u32string to_lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == 0x03A3) {
      // The reverse iterator starts at text[i - 1]. In "ΣΑΣ" the first sigma has nothing before it
      // and becomes U+03C3; the last has a cased letter before it and none after, so it becomes
      // U+03C2.
      bool final = case_ignorable_then_cased(text.rbegin() + static_cast<std::ptrdiff_t>(text.size() - i), text.rend()) &&
                   !case_ignorable_then_cased(text.begin() + static_cast<std::ptrdiff_t>(i + 1), text.end());
      out.push_back(final ? 0x03C2 : 0x03C3);
      continue;
    }
    out += to_lower_char(c);
  }
  return out;
}

std::u32string normalize(std::u32string_view text, NormalForm form) {
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormalForm::NFC: options |= UTF8PROC_COMPOSE; break;
    case NormalForm::NFD: options |= UTF8PROC_DECOMPOSE; break;
    case NormalForm::NFKC: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormalForm::NFKD: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  std::string utf8 = encode_utf8(text);
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed explicitly, so a U+0000 inside the text does not end it.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                    static_cast<utf8proc_ssize_t>(utf8.size()), &mapped,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::u32string(text);  // only on allocation failure: our input is valid
  std::u32string out = decode_utf8(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n)));
  // utf8proc allocated this buffer with malloc; decode_utf8 has already copied its content.
  std::free(mapped);
  return out;
}

}  // namespace indexer::text_embedding
