/*
 * Checks which commands the embedded permission data grants, for which window and page origin, and
 * which addresses the opener's scope lets through. The tests of the shipped data share one
 * authority object built on first use, while the broken-data test builds its own from short JSON
 * texts. The glob matcher is tested directly at the end.
 */
#include "config/context.h"
#include "config/embedded.h"
#include "config/permissions.h"

#include <gtest/gtest.h>

namespace {

// The static is built once and handed out as const, so tests share the parsed data without being
// able to change it.
const config::Authority& authority() {
  static const config::Authority a = config::Authority::build(config::embedded::permissions_json()).value();
  return a;
}

// Folds both outcomes into one text, so a case can compare the exact refusal message. The window
// name fills both label arguments, so they are always equal here.
std::string check(const std::string& command, const std::string& window = "main", bool local = true) {
  auto s = authority().check(command, window, window, local);
  return s.ok() ? "allowed" : s.error();
}

TEST(Permissions, MainWindowGrantResolvesToTheAllowedTable) {
  auto keys = authority().allowed_keys();
  // The module counts below add up to 119 as well, so a granted key outside those modules would
  // break this total. A change to the grants has to update both.
  EXPECT_EQ(keys.size(), 119u);
  struct Case {
    const char* module;
    size_t count;
  };
  const Case per_module[] = {{"app", 8},      {"event", 4},  {"image", 5},   {"menu", 22},  {"path", 8},
                             {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}, {"deep-link", 1},
                             {"dialog", 3},   {"opener", 2}, {"process", 2}, {"shell", 1},  {"store", 14},
                             {"updater", 4}};
  for (const auto& c : per_module) {
    // The closing bar ends the module name, so a longer name that starts the same is not counted.
    std::string prefix = std::string("plugin:") + c.module + "|";
    size_t n = std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return k.rfind(prefix, 0) == 0; });
    EXPECT_EQ(n, c.count) << c.module;
  }
}

// A plugin command needs a grant that fits its name, the window and a local page, so changing just
// one of these turns "plugin:window|title" from allowed to refused. Own commands depend on the
// page being local, not on the window name.
TEST(Permissions, ChecksFollowTheGrant) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:shell|open", "main", true, true},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|reveal_item_in_dir", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:updater|check", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:no-such|thing", "main", true, false},
      // The grant is for the window "main" and for local pages only.
      {"plugin:window|title", "other", true, false},
      {"plugin:window|title", "main", false, false},
      // Own commands need no grant from the application's own pages, and have none for other origins.
      {"search_vault", "main", true, true},
      {"list_files", "other", true, true},
      {"search_vault", "main", false, false},
  };
  for (const auto& c : cases) {
    std::string got = check(c.command, c.window, c.local);
    if (c.allowed) {
      EXPECT_EQ(got, "allowed") << c.command << " from " << c.window;
    } else {
      // An unknown plugin gets the same message as a known command without a grant.
      EXPECT_EQ(got, std::string("Command ") + c.command + " not allowed by ACL") << c.command << " from " << c.window;
    }
  }
}

TEST(Permissions, OpenerScopeAllowsOnlyDefaultUrls) {
  const config::UrlScope* scope = authority().module_scope("opener");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  for (const char* url : {"https://lirvex.app/settings", "mailto:help@lirvex.app", "http://localhost:3000", "tel:1"}) {
    EXPECT_TRUE(scope->permits(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "lirvex://auth", "HTTPS://x", ""}) {
    EXPECT_FALSE(scope->permits(url)) << url;
  }
  // A module without a scope yields a null pointer, which callers must check before use.
  EXPECT_EQ(authority().module_scope("shell"), nullptr);
}

// Three kinds of bad data fail at build time: cut-off JSON, a grant for a module with no
// catalogue, and a default that names "allow-b" when the only command is "a".
TEST(Permissions, BrokenDataIsRefused) {
  EXPECT_FALSE(config::Authority::build("{").ok());
  EXPECT_FALSE(config::Authority::build(R"({"catalogues":{},"grants":[{"permissions":["x:default"]}]})").ok());
  EXPECT_FALSE(config::Authority::build(
                   R"({"catalogues":{"x":{"commands":["a"],"default":["allow-b"]}},"grants":[{"permissions":["x:default"]}]})")
                   .ok());
}

TEST(Glob, MatchesStarsAndSingleCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {{"main", "main", true},   {"main", "main2", false}, {"ma*", "main", true},
                        {"*", "", true},          {"m?in", "main", true},   {"https://*", "https://", true},
                        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}};
  for (const auto& c : cases) EXPECT_EQ(config::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
