// Patterns match through the module opened at first use, with RE2's syntax and answers.
#include "util/text_pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(TextPattern, FindsTheFirstMatchAndItsGroups) {
  struct Case {
    const char* pattern;
    std::string text;
    std::optional<std::vector<std::string>> groups;  // nothing: no match
  };
  const Case cases[] = {
      {R"(Duration:\s*(\d+):(\d+))", "x Duration: 01:02 y Duration: 03:04", std::vector<std::string>{"01", "02"}},
      {"(?is)<title[^>]*>(.*?)</title>", "<TITLE a=b>one\ntwo</title></title>", std::vector<std::string>{"one\ntwo"}},
      {"<title>", "<title>", std::vector<std::string>{}},
      {"(a)|(b)", "b", std::vector<std::string>{"", "b"}},
      {"<title>", "<TITLE>", std::nullopt},
      {"unclosed(", "unclosed(", std::nullopt},  // refused by RE2: never matches
  };
  // A failed load stops the test here with its own message instead of showing up as a row of wrong
  // answers below.
  ASSERT_TRUE(util::TextPattern::load().ok()) << util::TextPattern::load().error();
  for (const auto& c : cases) {
    const util::TextPattern pattern(c.pattern);
    // Starts out filled so that a match has to replace the contents: `<title>` has no groups and
    // must leave an empty list. A group that took no part, as the first in `(a)|(b)` on "b", still
    // holds its place as an empty string.
    std::vector<std::string> groups{"left over"};
    const bool found = pattern.find(c.text, &groups);
    EXPECT_EQ(found, c.groups.has_value()) << c.pattern;
    if (found && c.groups) {
      EXPECT_EQ(groups, *c.groups) << c.pattern;
    }
    // Asking without a place for the groups must not change the answer.
    EXPECT_EQ(pattern.find(c.text), found) << c.pattern;
  }
}

TEST(TextPattern, ReplacesEveryMatch) {
  struct Case {
    const char* pattern;
    const char* rewrite;
    std::string text;
    std::string replaced;
  };
  // In a rewrite `\\1` and `\\2` stand for the groups, so "me@home" becomes "home at me". A
  // refused pattern leaves the text as it was.
  const Case cases[] = {
      {"(?i)<br\\s*/?>", "\n", "a<BR/>b<br >c", "a\nb\nc"},
      {"(\\w+)@(\\w+)", "\\2 at \\1", "me@home, you@work", "home at me, work at you"},
      {"x", "y", "none here", "none here"},
      {"unclosed(", "y", "unclosed(", "unclosed("},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    util::TextPattern(c.pattern).replace_all(text, c.rewrite);
    EXPECT_EQ(text, c.replaced) << c.pattern;
  }
}

}  // namespace
