// Writing a new file beside others: complete content under the final name, never over an existing file.
#include "util/place_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

TEST(PlaceFile, NewFileChoosesAgainWhileTheNameIsTakenAndNeverReplaces) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "note.md", "old");
  int asked = 0;
  auto placed = util::write_new_file(
      dir.path(), [&] { return dir / (++asked == 1 ? "note.md" : "note-1.md"); }, util::write_text("new"));
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(*placed, dir / "note-1.md");
  EXPECT_EQ(testsupport::read_file(dir / "note.md"), "old");
  EXPECT_EQ(testsupport::read_file(dir / "note-1.md"), "new");
  EXPECT_EQ(asked, 2);

  // Always a taken name: an error, the old file intact, and no hidden temporary file left behind.
  auto refused = util::write_new_file(dir.path(), [&] { return dir / "note.md"; }, util::write_text("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(testsupport::read_file(dir / "note.md"), "old");
  // A failing writer leaves nothing either.
  auto failed = util::write_new_file(dir.path(), [&] { return dir / "other.md"; }, [](int) { return EIO; });
  ASSERT_FALSE(failed.ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"note-1.md", "note.md"}));
}
