/*
 * Walks UTF-8 text by code point to trim, fold, count, clean, split and cut it. Much of it rests
 * on next_code_point(), which moves an index past one character and turns a bad byte into U+FFFD,
 * and on is_white_space(), so trimming, word counting and splitting agree on what a blank is. The
 * cleaning functions differ in what they drop: without_controls() filters bytes in place, while
 * the other two pass a rule to mapped(). Functions that return a string_view point into the
 * caller's text, which must outlive the result.
 */
#include "util/unicode_text.h"

#include "util/ascii_case.h"

#include <utf8proc.h>

#include <optional>

namespace util {

bool is_white_space(char32_t cp) {
  // U+0085 is named here because its Unicode category is control, not separator, so the lookup
  // below would miss it.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85) return true;
  if (cp < 0xA0) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Needs i < s.size(). It moves `i` by at least one byte even on invalid input, which is what makes
// the loops built on it end.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
  const unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!is_white_space(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    const char32_t cp = next_code_point(s, probe);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back lands on the space, but decoding it ends one byte short, so the stray byte is
    // kept. For "a" and U+3000 (E3 80 80), `end` goes from 4 to 1.
    if (probe != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Maps one code point to one code point, though the byte length may change: the Kelvin sign U+212A
// takes three bytes and becomes a one-byte "k". Invalid bytes are copied unchanged, not replaced
// as in mapped().
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Counts code points, not what a reader sees as one character: "e" with a combining accent counts
// as 2. Each invalid byte counts as 1.
size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

namespace {

// U+0080..U+009F in UTF-8: 0xC2 followed by 0x80..0x9F.
bool is_c1_at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool is_kept_ascii(unsigned char c) { return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n'; }

bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Each code point as `map` gives it (nothing drops it); bytes that are not valid UTF-8 become U+FFFD.
template <typename Map>
std::string mapped(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t cp = next_code_point(s, i);
    const std::optional<char32_t> to = map(cp);
    if (!to) continue;
    if (*to != cp) {
      utf8proc_uint8_t buf[4];
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(utf8proc_encode_char(*to, buf)));
    } else if (cp == 0xFFFD && !(i - at == 3 && s.compare(at, 3, "\xEF\xBF\xBD") == 0)) {
      // A U+FFFD that spans three bytes was already in the text and is copied below. Otherwise it
      // stands for a bad byte: a lone 0xFF moves `i` by 1 and is written as EF BF BD.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, at, i - at);
    }
  }
  return out;
}

}  // namespace

// The write index `w` never passes the read index `i`, so no unread byte is overwritten. "a", 1B,
// C2 9B, "b" ends with i = 5 and w = 2, giving "ab".
std::string without_controls(std::string s) {
  // In place: a page of many MiB is cleaned without a second copy of it.
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (is_kept_ascii(c)) s[w++] = static_cast<char>(c);
      ++i;
    } else if (is_c1_at(s, i)) {
      i += 2;
    } else {
      // Longer characters are copied byte by byte. 0xC2 is never a continuation byte, so the C1
      // test cannot match in the middle of a valid one.
      s[w++] = s[i++];
    }
  }
  s.resize(w);
  return s;
}

// Tabs and newlines are control characters as well, so they vanish without a space in their place:
// "a\tb" becomes "ab". Zero-width joiners go too, as format characters.
std::string without_control_and_format(std::string_view s) {
  return mapped(s, [](char32_t cp) -> std::optional<char32_t> {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL ||
        cat == UTF8PROC_CATEGORY_ZP) {
      return std::nullopt;
    }
    return cp;
  });
}

// Makes one line of the text: "a\r\nb" becomes "a b", the return being dropped and the newline
// turned into a space. Other format characters than the bidi controls, such as joiners, stay.
std::string label_text(std::string_view s) {
  return mapped(s, [](char32_t cp) -> std::optional<char32_t> {
    if (cp == '\t' || cp == '\n') return U' ';
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_bidi_control(cp)) return std::nullopt;
    return cp;
  });
}

size_t count_words(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    const bool blank = is_white_space(next_code_point(s, i));
    // A word counts at its first character, so runs of blanks and blanks at either end add
    // nothing.
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // npos means that no word is open. For " ab c" a word opens at 1, closes at the blank at 3 and
  // another opens at 4, which the push after the loop adds.
  size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    const size_t at = i;
    if (is_white_space(next_code_point(s, i))) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

// A final newline opens no further line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". One return before the line end is removed.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    const size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string_view first_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out; if it is a continuation byte, the cut would split a
  // character. "aé" with max_bytes 2 has A9 there, so `end` moves back to 1 and the result is "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Counts as count_chars() does; an `n` beyond the length gives the whole text.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t taken = 0; taken < n && i < s.size(); ++taken) next_code_point(s, i);
  return s.substr(0, i);
}

}  // namespace util
