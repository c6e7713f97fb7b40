// Unicode helpers of the text-embedding component: code-point strings, character classes, case and
// normalisation forms, with the character rules that sentence-model tokenizers rely on.
#pragma once

#include <string>
#include <string_view>

namespace indexer::text_embedding {

// Decodes UTF-8; each invalid byte sequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// Control, format, unassigned, private-use or surrogate, except tab, line feed and carriage return.
bool is_other_control(char32_t c);
// ASCII punctuation (symbols included) or any Unicode punctuation category.
bool is_punctuation(char32_t c);
bool is_nonspacing_mark(char32_t c);
// Letters, marks, digits and connector punctuation.
bool is_word_char(char32_t c);
// CJK ideographs that tokenizers surround with spaces.
bool is_cjk_ideograph(char32_t c);

// Full lower-case mapping of a whole text (one character may become two; a capital sigma at the end
// of a word becomes the final sigma).
std::u32string to_lower(std::u32string_view text);
// Full lower-case mapping of one character, without context.
std::u32string to_lower_char(char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::u32string normalize(std::u32string_view text, NormalForm form);

}  // namespace indexer::text_embedding
