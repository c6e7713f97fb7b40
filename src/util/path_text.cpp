/*
 * Checks bytes for well-formed UTF-8 and turns paths into text. The check and the replacing copy
 * both step through the input by one sequence-length helper; on a 0 the check stops, while the
 * copy asks a second helper how many bad bytes one U+FFFD stands for. Text for the page is either
 * the path unchanged or the whole path percent-encoded.
 */
#include "util/path_text.h"

#include "util/percent.h"

namespace util {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t valid_seq_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t n = s.size();
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are no valid leads: they could only spell ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1);
    // Below 0xA0 the form would be overlong; after 0xED, above 0x9F would be a surrogate.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1);
    // Again overlong below 0x90; after 0xF4, above 0x8F would pass U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence (WHATWG / Unicode "maximal subpart" rule).
size_t invalid_prefix_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // Counts the lead byte, so the caller always advances. E2 82 41 gives 2, and the 41 is then read
  // as "A"; E0 80 gives 1, leaving 80 to be replaced on its own.
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char ck = b(i + k);
    if (k == 1 ? (ck < lo || ck > hi) : (ck & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = valid_seq_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = valid_seq_len(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_len(s, i);
    }
  }
  return out;
}

std::string path_to_page_text(const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  if (is_valid_utf8(bytes)) return bytes;
  // "%" is encoded too, so decoding restores the exact bytes.
  return "file://" + percent_encode(bytes, "/");
}

}  // namespace util
