#include "util/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PercentDecode, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},           {"%41%4a%4A", "AJJ"},   {"%e2%82%ac", "\xe2\x82\xac"},
      {"100%", "100%"},           {"%4", "%4"},           {"%zz%41", "%zzA"},
      {"%%41", "%A"},             {"", ""},               {std::string("a%00b"), std::string("a\0b", 3)},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(util::percent_decode(text), decoded) << text;
}

}  // namespace
