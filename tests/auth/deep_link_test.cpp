/*
 * Checks the deep link parser, the router and the query reader against tables of literal input.
 * Each link goes through parse, and route_of then sees the parsed parts instead of the raw text,
 * so a route depends on what parsing has already done: scheme lower-cased, dot segments resolved,
 * user, port and surrounding spaces dropped. query_value is tested apart from that path, on bare
 * query strings, except for a last check that takes its query from a parsed link. The tests change
 * no shared state, so their order does not matter.
 */
#include "auth/deep_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using auth::deep_link::parse;
using auth::deep_link::query_value;
using auth::deep_link::Route;
using auth::deep_link::route_of;

constexpr const char* kNoHost = "<none>";

// One link and what is expected of it. When parses is false the loop goes no further than that
// check, so the other columns of such a row are not compared.
struct LinkCase {
  std::string link;
  bool parses;
  std::string scheme, host, path;  // host kNoHost: no authority
  Route route;
};

// Expected parts as a standard URL parser (WHATWG) gives them.
const std::vector<LinkCase> kLinks = {
    {"lirvex://auth/callback?code=abc&state=s1", true, "lirvex", "auth", "/callback", Route::sign_in},
    {"lirvex://auth/callback/?code=abc&state=s1", true, "lirvex", "auth", "/callback/", Route::sign_in},
    {"lirvex:/auth/callback?code=a", true, "lirvex", kNoHost, "/auth/callback", Route::sign_in},
    {"lirvex:///auth/callback/?code=a", true, "lirvex", "", "/auth/callback/", Route::sign_in},
    {"LIRVEX://auth/callback?code=a", true, "lirvex", "auth", "/callback", Route::sign_in},
    {"lirvex://AUTH/callback", true, "lirvex", "AUTH", "/callback", Route::ignored},
    {"lirvex://auth/callbacks", true, "lirvex", "auth", "/callbacks", Route::ignored},
    {"lirvex://auth/callback/x", true, "lirvex", "auth", "/callback/x", Route::ignored},
    {"lirvex://auth/%63allback", true, "lirvex", "auth", "/%63allback", Route::ignored},
    {"lirvex://auth/x/../callback", true, "lirvex", "auth", "/callback", Route::sign_in},
    {"lirvex://auth/./callback", true, "lirvex", "auth", "/callback", Route::sign_in},
    {"lirvex://auth/callback/..", true, "lirvex", "auth", "/", Route::ignored},
    {"lirvex://auth/%2e%2E/callback", true, "lirvex", "auth", "/callback", Route::sign_in},
    {"lirvex://aut%68/callback", true, "lirvex", "aut%68", "/callback", Route::ignored},
    {"lirvex://user:pw@auth:8080/callback#frag", true, "lirvex", "auth", "/callback", Route::sign_in},
    {"  lirvex://auth/call\tback?code=1  ", true, "lirvex", "auth", "/callback", Route::sign_in},
    {"lirvex://auth/call back", true, "lirvex", "auth", "/call%20back", Route::ignored},
    {"lirvex://vault-import?package_id=1", true, "lirvex", "vault-import", "", Route::vault_import},
    {"lirvex://vault-import/any/path", true, "lirvex", "vault-import", "/any/path", Route::vault_import},
    {"lirvex:/vault-import?package_id=1", true, "lirvex", kNoHost, "/vault-import", Route::vault_import},
    {"lirvex:/vault-import/", true, "lirvex", kNoHost, "/vault-import/", Route::ignored},
    {"lirvex:vault-import", true, "lirvex", kNoHost, "vault-import", Route::ignored},
    {"lirvex://integrations", true, "lirvex", "integrations", "", Route::integrations},
    {"lirvex://integrations/", true, "lirvex", "integrations", "/", Route::integrations},
    {"lirvex://integrations/connected?provider=github", true, "lirvex", "integrations", "/connected",
     Route::integrations},
    {"lirvex://integrations/connected/", true, "lirvex", "integrations", "/connected/", Route::ignored},
    {"lirvex:/integrations/connected", true, "lirvex", kNoHost, "/integrations/connected", Route::ignored},
    {"lirvex://[::1]/callback", true, "lirvex", "[::1]", "/callback", Route::ignored},
    {"lirvex://h\xc3\xa9/p\xc3\xa9", true, "lirvex", "h%C3%A9", "/p%C3%A9", Route::ignored},
    {"lirvex:", true, "lirvex", kNoHost, "", Route::ignored},
    // Each part's own set of bytes that stay plain.
    {"lirvex://auth/\"<>`{}|^[]%~\x01\x7f\xff", true, "lirvex", "auth", "/%22%3C%3E%60%7B%7D|^[]%~%01%7F%FF",
     Route::ignored},
    {"lirvex:a b\"<>`{}\x01\x7f", true, "lirvex", kNoHost, "a b\"<>`{}%01%7F", Route::ignored},
    {"lirvex://a\"{}`~\x7f/p", true, "lirvex", "a\"{}`~%7F", "/p", Route::ignored},
    {"lirvex://[::AbC]/x", true, "lirvex", "[::abc]", "/x", Route::ignored},
    {"https://auth/callback", true, "https", "auth", "/callback", Route::ignored},
    {"lirvex://a b/callback", false, "", "", "", Route::ignored},
    {"lirvex://auth:99999/callback", false, "", "", "", Route::ignored},
    {"lirvex://auth:x/callback", false, "", "", "", Route::ignored},
    {"lirvex://@/callback", false, "", "", "", Route::ignored},
    {"lirvex://:80/x", false, "", "", "", Route::ignored},
    {"1lirvex://auth/callback", false, "", "", "", Route::ignored},
    {"no scheme", false, "", "", "", Route::ignored},
};

TEST(DeepLink, PartsAndRoutesFollowTheStandardParser) {
  for (const auto& c : kLinks) {
    auto url = parse(c.link);
    // Fatal on a mismatch, since the parts below can be read only from a link that parsed.
    ASSERT_EQ(url.has_value(), c.parses) << c.link;
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme) << c.link;
    EXPECT_EQ(url->host.value_or(kNoHost), c.host) << c.link;
    EXPECT_EQ(url->path, c.path) << c.link;
    // Routing works on the resolved path: /x/../callback has become /callback by now and signs in,
    // while /%63allback is still escaped and is ignored.
    EXPECT_EQ(route_of(*url), c.route) << c.link;
  }
}

// Form decoding turns "+" and %20 into spaces, in keys as well as values, so %63ode is found as
// code. Malformed escapes such as %zz stay as they are, and a byte that is not valid UTF-8 becomes
// the replacement character.
TEST(DeepLink, QueryValuesAreFormDecodedAndTheLastOneWins) {
  struct Case {
    std::string query;
    std::string key;
    std::optional<std::string> value;
  };
  // A key without "=" counts as present with an empty value, which differs from a missing key.
  // Only the first "=" splits, so q=a=b gives a=b.
  const std::vector<Case> cases = {
      {"code=a&state=s", "code", "a"},
      {"code=a&code=b", "code", "b"},
      {"state=", "state", ""},
      {"state", "state", ""},
      {"code=a", "state", std::nullopt},
      {"q=a+b%20c", "q", "a b c"},
      {"%63ode=x", "code", "x"},
      {"q=%zz%4", "q", "%zz%4"},
      {"q=%C3%A9", "q", "\xc3\xa9"},
      {"q=%FF", "q", "\xef\xbf\xbd"},
      {"&&code=a&&", "code", "a"},
      {"q=a=b", "q", "a=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
  }
  // A link with no query at all answers like a query that lacks the key.
  EXPECT_EQ(query_value(std::nullopt, "code"), std::nullopt);
  // The fragment is not part of the query.
  EXPECT_EQ(query_value(parse("lirvex://auth/callback?code=a#code=b")->query, "code"), "a");
}

}  // namespace
