// Unicode-aware text helpers for UTF-8 strings: white space, trimming, lower case, lines and words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The Unicode White_Space property (tabs, line breaks, no-break and ideographic spaces included).
bool is_white_space(char32_t cp);

// Decodes the code point at s[i] and advances i; a byte that does not start valid UTF-8 decodes as U+FFFD
// and advances by one.
char32_t next_code_point(std::string_view s, size_t& i);

// White space removed at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Unicode lower case (simple per-character mapping); bytes that are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view s);

// Number of Unicode scalar values.
size_t count_chars(std::string_view s);

// The first `n` Unicode scalar values (whole characters, never a cut byte sequence).
std::string_view first_chars(std::string_view s, size_t n);

// The longest start of `s` of at most `max_bytes` bytes that does not cut a UTF-8 sequence (file names have
// a limit in bytes, not characters).
std::string_view first_bytes(std::string_view s, size_t max_bytes);

// `s` without control characters (C0, DEL, C1), format characters (bidirectional overrides and isolates,
// zero-width characters, the byte-order mark, ...) and line or paragraph separators: what a file name shown to
// people must not hold. Bytes that are not valid UTF-8 become U+FFFD.
std::string without_control_and_format(std::string_view s);

// The one rule for text that comes from outside (pages, captions, titles): no control characters (C0, DEL,
// C1) but tab and line feed. Other bytes stay as they are: decoders hand over valid UTF-8.
std::string without_controls(std::string s);
// The same for a one-line label (a title in a heading or a message): tab and line feed become blanks, the
// bidirectional embeddings, overrides and isolates that make it read in another order than it is written go,
// and bytes that are not valid UTF-8 become U+FFFD.
std::string label_text(std::string_view s);

// The number of pieces split_white_space would give, without keeping them.
size_t count_words(std::string_view s);

// Pieces separated by runs of white space, empty pieces left out.
std::vector<std::string_view> split_white_space(std::string_view s);

// Pieces split at "\n", one "\r" removed from the end of each; a final "\n" adds no empty line.
std::vector<std::string_view> split_lines(std::string_view s);

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace util
