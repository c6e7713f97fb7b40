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

TEST(UnicodeText, AsciiLowerTouchesOnlyTheAsciiCapitals) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"Text/HTML; Charset=UTF-8", "text/html; charset=utf-8"},
      {"@[`{AZaz09", "@[`{azaz09"},                // the neighbours of the letter ranges stay
      {"\xC3\x84\xC3\x96 \xC4\xB0", "\xC3\x84\xC3\x96 \xC4\xB0"},  // UTF-8 (Ä Ö İ) is not ASCII
      {std::string_view("A\0B\xC0", 4), std::string_view("a\0b\xC0", 4)},  // any byte, NUL included
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::ascii_lower(c.in), c.out) << c.in;
    EXPECT_TRUE(util::equal_ignoring_ascii_case(c.in, c.out)) << c.in;
  }
  EXPECT_TRUE(util::equal_ignoring_ascii_case("FFmpeg", "ffMPEG"));
  EXPECT_FALSE(util::equal_ignoring_ascii_case("ffmpeg", "ffmpeg "));
  EXPECT_FALSE(util::equal_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ beyond ASCII
  EXPECT_FALSE(util::equal_ignoring_ascii_case("@", "`"));
}
