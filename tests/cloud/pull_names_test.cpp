// The names pulled files get: one path component that every file system of a vault takes, within its limit.
#include "cloud/pull.h"
#include "support/temp_dir.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

TEST(PulledNames, PartsStayOneComponentThatEveryFileSystemTakes) {
  struct Case {
    std::string part, expected;
  };
  const Case cases[] = {
      {"a/b", "a_b"},
      {"x:y\\z", "x_y_z"},
      {std::string("n\0l", 3), "n_l"},
      {" .. ", " .. "},
      // Refused by exFAT and NTFS.
      {"why? *now* \"q\" <a> |b|", "why_ _now_ _q_ _a_ _b_"},
      {"tab\there\nline\x7f", "tab_here_line_"},
      {"Überblick – 2024", "Überblick – 2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::sync::pulled_name_part(c.part), c.expected) << c.part;
}

TEST(PulledNames, CutToTheFileSystemsOwnLimit) {
  const std::string id = "0f8e2a4c-1111-4222-8333-444455556666";
  std::string title;
  for (int i = 0; i < 150; ++i) title += "\xd0\x94";  // 300 bytes
  // 143: the longest name eCryptfs takes.
  for (size_t limit : {size_t(255), size_t(143), size_t(60)}) {
    SCOPED_TRACE(limit);
    const std::string md = cloud::sync::pulled_file_name(id, title, ".md", limit);
    EXPECT_LE(md.size(), limit);
    EXPECT_GE(md.size(), limit - 1);  // as much as fits, less at most one cut character
    EXPECT_TRUE(util::is_valid_utf8(md));
    EXPECT_EQ(md.substr(md.size() - 3), ".md");
    const std::string original = cloud::sync::pulled_original_name(id, title + ".pdf", limit);
    EXPECT_LE(original.size(), limit);
    EXPECT_EQ(original.substr(original.size() - 4), ".pdf");
  }
  testsupport::TempDir dir;
  const long own = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(own, 0);
  EXPECT_EQ(cloud::sync::name_limit(dir.path()), std::min<size_t>(static_cast<size_t>(own), 255));
  EXPECT_EQ(cloud::sync::name_limit(dir.path() / "missing"), 255u);
}

}  // namespace
