/*
 * Checks how UTF-8 text is cut, cleaned and split, mostly through tables of an input and its
 * expected result. The two cutting functions differ in their unit, code points or bytes, but both
 * end on a whole character. The cleaning functions differ in what survives: one drops tabs, line
 * feeds and direction marks alike, one keeps all three, and the one for labels turns tab and line
 * feed into spaces.
 */
#include "util/unicode_text.h"

#include <gtest/gtest.h>

TEST(UnicodeText, FirstCharsCountsCodePointsNotBytes) {
  struct Case {
    std::string_view text;
    size_t n;
    std::string_view expected;
  };
  // The limit counts characters while the result may be longer in bytes: 2 of "h\xc3\xa9llo" gives
  // three bytes. A limit past the end gives the whole text.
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

TEST(UnicodeText, ControlAndFormatCharactersAreDropped) {
  // Some literals are split, as in "\xAE" "4pm", because a hex escape swallows every hex digit
  // after it and would take the 4 as well. The byte 0xFF cannot occur in UTF-8 and comes back as
  // U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"Invoice \xE2\x80\xAE" "4pm.exe", "Invoice 4pm.exe"},            // right-to-left override
      {"a\xE2\x81\xA6" "b\xE2\x81\xA9" "c", "abc"},                     // isolates
      {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "zerowidth"},               // zero-width space, byte-order mark
      {"c1\xC2\x85" "next\xC2\x9B" "csi", "c1nextcsi"},                 // C1 controls
      {"tab\tline\nbell\x07" "del\x7F", "tablinebelldel"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xF0\x9F\x8E\xAC \xE6\x97\xA5\xE6\x9C\xAC"},
      {"bad\xFFz", "bad\xEF\xBF\xBDz"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9para", "lineseppara"},  // line and paragraph separators
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::without_control_and_format(in), out) << in;
}

TEST(UnicodeText, OutsideTextKeepsOnlyTabAndLineFeedOfTheControls) {
  struct Case {
    std::string in, text, label;
  };
  // Only the escape byte itself goes, so "[31m" stays behind as plain text. The NUL case passes
  // its length, 3 + 1 + 5 = 9, since a string built from the bare literal would end at "nul". The
  // zero-width joiner in the last case stays even in a label, unlike the direction marks.
  const Case cases[] = {
      {"tab\tline\nend", "tab\tline\nend", "tab line end"},
      {"esc\x1b[31mred\x1b[0m del\x7F cr\r ff\f nul", std::string("esc[31mred[0m del cr ff nul"),
       "esc[31mred[0m del cr ff nul"},
      {std::string("nul\0title", 9), "nultitle", "nultitle"},
      {"c1\xC2\x85" "next\xC2\x9B" "csi\xC2\xA0nbsp", "c1nextcsi\xC2\xA0nbsp", "c1nextcsi\xC2\xA0nbsp"},
      {"Invoice \xE2\x80\xAE" "4pm \xE2\x81\xA6x\xE2\x81\xA9", "Invoice \xE2\x80\xAE" "4pm \xE2\x81\xA6x\xE2\x81\xA9",
       "Invoice 4pm x"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC \xE2\x80\x8D", "caf\xC3\xA9 \xF0\x9F\x8E\xAC \xE2\x80\x8D",
       "caf\xC3\xA9 \xF0\x9F\x8E\xAC \xE2\x80\x8D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::without_controls(c.in), c.text) << c.in;
    EXPECT_EQ(util::label_text(c.in), c.label) << c.in;
  }
  EXPECT_EQ(util::label_text("bad\xFFz"), "bad\xEF\xBF\xBDz");
}

// Compares the two functions with each other, not with fixed numbers: whatever counts as white
// space, the ideographic and no-break spaces included, both must agree on it.
TEST(UnicodeText, WordsAreCountedAsTheyAreSplit) {
  for (const std::string s : {"", "  ", "one", " a  b\tc\n", "x\xE3\x80\x80y\xC2\xA0z", "caf\xC3\xA9 au lait"}) {
    EXPECT_EQ(util::count_words(s), util::split_white_space(s).size()) << s;
  }
}
