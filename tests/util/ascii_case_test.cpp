#include "util/ascii_case.h"

#include <gtest/gtest.h>

TEST(AsciiCase, OnlyTheAsciiLettersFold) {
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
