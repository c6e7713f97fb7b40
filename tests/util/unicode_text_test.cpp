#include "util/unicode_text.h"

#include <gtest/gtest.h>

TEST(UnicodeText, FirstCharsCountsCodePointsNotBytes) {
  struct Case {
    std::string_view text;
    size_t n;
    std::string_view expected;
  };
  const Case cases[] = {
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},           // a two-byte letter is never cut in half
      {"\xf0\x9f\x99\x82x", 1, "\xf0\x9f\x99\x82"},  // four bytes, one character
      {"abc", 10, "abc"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::first_chars(c.text, c.n), c.expected) << c.text;
}

TEST(UnicodeText, FirstBytesNeverCutsACharacter) {
  struct Case {
    std::string_view text;
    size_t max_bytes;
    std::string_view expected;
  };
  const Case cases[] = {
      {"h\xc3\xa9llo", 2, "h"},                   // the second byte of "\xc3\xa9" would split it
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xf0\x9f\x99\x82x", 3, ""},                // nothing of a four-byte character fits
      {"abc", 3, "abc"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::first_bytes(c.text, c.max_bytes), c.expected) << c.max_bytes;
}
