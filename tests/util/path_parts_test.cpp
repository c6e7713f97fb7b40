/*
 * Checks how paths are split into parts and how one path is judged to lie under another. The
 * splitting and lexical checks work on spelling alone, while the last test builds real folders and
 * a link to show where is_under differs from is_under_lexically.
 */
#include "util/path_parts.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Parts = std::vector<std::string>;

TEST(PathParts, Components) {
  // Repeated slashes and inner "." parts vanish, but a leading "." stays and ".." is kept, not
  // resolved: "a/../b" remains three parts.
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"/a/b", {"/", "a", "b"}},   {"//a/./b/", {"/", "a", "b"}}, {"./a", {".", "a"}},
      {"a/./b/.", {"a", "b"}},     {"/./a", {"/", "a"}},          {"a/../b", {"a", "..", "b"}},
      {"", {}},                    {"/", {"/"}},                  {"A/b", {"A", "b"}},
  };
  for (const auto& [path, parts] : cases) EXPECT_EQ(util::path_components(path), parts) << path;
}

TEST(PathParts, LastComponent) {
  // A trailing slash is ignored, while ".", ".." and the root have no name to give and yield an
  // empty path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.txt", "b.txt"}, {"/a/b/", "b"}, {"b", "b"}, {"/a/..", ""}, {".", ""}, {"/", ""}, {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(util::last_component(path).native(), name) << path;
}

TEST(PathParts, UnderWithoutTouchingTheDisk) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // Whole parts are compared, so "/a/bc" is not under "/a/b" although the text begins the same. A
  // folder counts as under itself.
  const Case cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/c", "/a/b/", true}, {"/a//b/./c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},   {"a/b", "/a", false},      {"/A/b", "/a", false},       {"/x", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::is_under_lexically(c.path, c.root), c.under) << c.path << " " << c.root;
    EXPECT_EQ(util::is_under(c.path, c.root), c.under) << c.path << " " << c.root;
  }
}

TEST(PathParts, UnderFollowsLinksOnlyWhenBothResolve) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(util::is_under_lexically(dir / "link" / "sub", dir / "real"));
  EXPECT_TRUE(util::is_under(dir / "link" / "sub", dir / "real"));
  // The root is resolved as well, not just the path.
  EXPECT_TRUE(util::is_under(dir / "real" / "sub", dir / "link"));
  // "gone" does not exist, so the link is not followed and the spelling decides.
  EXPECT_FALSE(util::is_under(dir / "link" / "gone", dir / "real"));
}

}  // namespace
