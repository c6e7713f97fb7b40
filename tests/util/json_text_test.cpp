/*
 * Parses small JSON documents and checks that asking for "id" gives text only when the top value
 * is an object holding a string there; an empty string still counts as text.
 */
#include "util/json.h"

#include <gtest/gtest.h>

TEST(JsonText, OnlyAStringMemberOfAnObjectIsText) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"id":"doc-1"})", "doc-1"},
      {R"({"id":""})", ""},
      {R"({"id":7})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["id"])", std::nullopt},
      {R"("id")", std::nullopt},
  };
  for (const auto& c : cases) {
    util::Json value;
    ASSERT_TRUE(util::json_parse(c.json, value)) << c.json;
    EXPECT_EQ(util::json_text(value, "id"), c.expected) << c.json;
  }
}
