#include "auth/jwt.h"
#include "auth/secure_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using auth::supabase::base64url_decode;
using auth::supabase::jwt_claim;
using auth::supabase::jwt_exp;
using auth::supabase::jwt_sub;

TEST(Jwt, Base64UrlIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YQ=", std::nullopt},    // padding that is not canonical
      {"YWJj=", std::nullopt},  // padding where none belongs
      {"Y", std::nullopt},
      {"YR", std::nullopt},     // non-zero trailing bits
      {"Y=Q=", std::nullopt},
      {"-_8", "\xfb\xff"},
      {"+/8", std::nullopt},    // the standard alphabet is not base64url
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

// header.payload.signature with the payload given as JSON text.
std::string token(const std::string& payload_b64) { return "eyJhbGciOiJIUzI1NiJ9." + payload_b64 + ".sig"; }

TEST(Jwt, ClaimsAreReadFromThePayloadOnly) {
  // {"sub":"user-1","exp":1800000000}
  const std::string payload = "eyJzdWIiOiJ1c2VyLTEiLCJleHAiOjE4MDAwMDAwMDB9";
  EXPECT_EQ(jwt_sub(token(payload)), "user-1");
  EXPECT_EQ(jwt_exp(token(payload)), 1800000000);
  // Header and payload only.
  EXPECT_EQ(jwt_sub("h." + payload), "user-1");
  EXPECT_EQ(jwt_claim("no-dot-at-all", "sub"), std::nullopt);
  // Padded base64url still reads; the standard alphabet's "+" and "/" do not.
  EXPECT_EQ(jwt_sub(token("eyJzdWIiOiJhYj8ifQ==")), "ab?");
  EXPECT_EQ(jwt_sub(token("eyJzdWIiOiI-Pz4ifQ")), ">?>");
  EXPECT_EQ(jwt_sub(token("eyJzdWIiOiI+Pz4ifQ")), std::nullopt);
  EXPECT_EQ(jwt_sub(token("eyJzdWIiOiI_Pz8ifQ")), "???");
  EXPECT_EQ(jwt_sub(token("eyJzdWIiOiI/Pz8ifQ")), std::nullopt);
  // {"sub":12}: a number is no user id. {"exp":1.7e9}: not an integer.
  EXPECT_EQ(jwt_sub(token("eyJzdWIiOjEyfQ")), std::nullopt);
  EXPECT_EQ(jwt_exp(token("eyJleHAiOjEuN2U5fQ")), std::nullopt);
  EXPECT_EQ(jwt_exp(token("not json")), std::nullopt);
}

TEST(SessionJson, WritesEveryKeyInOrderAndReadsStrictly) {
  auth::supabase::Session s;
  s.access_token = "a";
  s.expires_at = 5;
  EXPECT_EQ(auth::secure_store::session_json(s),
            R"({"access_token":"a","refresh_token":null,"email":null,"expires_at":5,"user_id":null})");
  EXPECT_EQ(auth::secure_store::parse_session(auth::secure_store::session_json(s)), s);

  struct Case {
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"a","other":[1]})", true},
      {R"({})", true},
      {R"({"access_token":null,"expires_at":null})", true},
      {R"({"access_token":"a"}   )", true},
      {R"({"access_token":"a","access_token":"b"})", false},
      {R"({"access_token":1})", false},
      {R"({"expires_at":1.5})", false},
      {R"({"expires_at":"5"})", false},
      {R"({"expires_at":18446744073709551615})", false},
      {R"({"access_token":"a"} x)", false},
      {R"(["access_token"])", false},
      {"{\"email\":\"\xff\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::secure_store::parse_session(c.text).has_value(), c.readable) << c.text;
  }
  // Nested objects may repeat the keys of the top level.
  EXPECT_TRUE(auth::secure_store::parse_session(R"({"x":{"email":1,"email":2},"email":"e"})").has_value());
}

}  // namespace
