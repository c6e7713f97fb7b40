/*
 * Checks how path bytes become text that can be shown: lossy_utf8 replaces bad bytes for good,
 * while path_to_page_text must keep them recoverable.
 */
#include "util/path_text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(PathText, LossyUtf8ReplacesEachBadSubsequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A cut-off but so far valid sequence (E2 82) gives one replacement, while ED A0 80 gives three,
  // because A0 may not follow ED.
  const Case cases[] = {
      {"ascii", "notes.md", "notes.md"},
      {"accented", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"lone continuation", "a\x80" "b", "a" + fffd + "b"},
      {"truncated 3-byte", "a\xE2\x82", "a" + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"4-byte ok", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"latin1 byte", "r\xE9sum\xE9", "r" + fffd + "sum" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::lossy_utf8(c.in), c.out) << c.name;
    // Valid text comes back unchanged, so equality doubles as the expected validity.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(PathText, PageTextKeepsEveryByteOfAPath) {
  // A valid UTF-8 path is left alone, even its "%"; only one with bad bytes turns into a URI,
  // where E9 is written %E9.
  const Case cases[] = {
      {"utf-8 stays a path", "/home/a/caf\xC3\xA9 100%.md", "/home/a/caf\xC3\xA9 100%.md"},
      {"latin1 becomes a file URI", "/home/a/r\xE9sum\xE9 #1.md", "file:///home/a/r%E9sum%E9%20%231.md"},
      {"reserved bytes escaped", "/x/\xFF?%:", "file:///x/%FF%3F%25%3A"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::path_to_page_text(std::filesystem::path(c.in)), c.out) << c.name;
}

}  // namespace
