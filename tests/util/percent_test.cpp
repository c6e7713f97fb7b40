/*
 * Checks percent decoding and two ways of encoding: percent_encode keeps the unreserved characters
 * plus those the caller adds, and percent_encode_where escapes just the bytes a predicate picks.
 */
#include "util/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PercentDecode, Cases) {
  // A "%" without two hex digits stays as it is and reading goes on at the next character, so
  // "%%41" keeps the first "%" and decodes the rest to "A".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},           {"%41%4a%4A", "AJJ"},   {"%e2%82%ac", "\xe2\x82\xac"},
      {"100%", "100%"},           {"%4", "%4"},           {"%zz%41", "%zzA"},
      {"%%41", "%A"},             {"", ""},               {std::string("a%00b"), std::string("a\0b", 3)},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(util::percent_decode(text), decoded) << text;
}

TEST(PercentEncode, EachCallersPlainSet) {
  struct Case {
    const char* caller;
    std::string bytes;
    // Characters left unescaped besides the unreserved ones, such as "/" for a file address.
    std::string also_plain;
    std::string encoded;
  } cases[] = {
      // A sign-in state and the install link's parts: only the unreserved characters stay.
      {"state", "aZ09-_.~", "", "aZ09-_.~"},
      {"state", "a b+/=&?#%", "", "a%20b%2B%2F%3D%26%3F%23%25"},
      {"install link", "eyJhIjoxfQ+/==", "", "eyJhIjoxfQ%2B%2F%3D%3D"},
      {"state", std::string("\0\x7f\x80\xff\xc3\xa9", 6), "", "%00%7F%80%FF%C3%A9"},
      // A file address keeps its separators.
      {"file address", "/home/a b/\xc3\xbc#?%.md", "/", "/home/a%20b/%C3%BC%23%3F%25.md"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::percent_encode(c.bytes, c.also_plain), c.encoded) << c.caller;
}

TEST(PercentEncode, WhereTheSetSays) {
  // The parameter must be unsigned: as a negative signed char, C3 would not compare above 7E.
  auto space_or_high = [](unsigned char c) { return c == ' ' || c > 0x7E; };
  // The quote and the "%" stay, since the predicate does not pick them.
  EXPECT_EQ(util::percent_encode_where("a b\"%\x7f\xc3\xa9", space_or_high), "a%20b\"%%7F%C3%A9");
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(util::percent_encode_where(std::string("\0x", 2), [](unsigned char c) { return c == 0; }), "%00x");
  EXPECT_EQ(util::percent_encode_where("plain", [](unsigned char) { return false; }), "plain");
}

}  // namespace
