#include "util/place_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Both ways of moving without replacing, against a free name and against every kind of thing that can
// hold the name (a dangling link counts as taken: renaming over it would replace the link).
TEST(PlaceWithoutReplacing, MovesOnlyToAFreeName) {
  using Move = int (*)(const fs::path&, const fs::path&);
  const std::pair<const char*, Move> ways[] = {{"exclusive rename", util::place_without_replacing},
                                               {"link and unlink", util::link_then_unlink}};
  enum class Holder { nothing, file, dangling_link, folder };
  const std::pair<const char*, Holder> holders[] = {{"free", Holder::nothing},
                                                    {"file", Holder::file},
                                                    {"dangling link", Holder::dangling_link},
                                                    {"folder", Holder::folder}};
  for (const auto& [way, move] : ways) {
    for (const auto& [holder_name, holder] : holders) {
      TempDir dir;
      const fs::path from = dir / "from.txt";
      const fs::path to = dir / "to.txt";
      write_file(from, "moved");
      if (holder == Holder::file) write_file(to, "theirs");
      if (holder == Holder::dangling_link) fs::create_symlink(dir / "nowhere", to);
      if (holder == Holder::folder) fs::create_directory(to);

      const int code = move(from, to);
      const std::string label = std::string(way) + ", " + holder_name;
      if (holder == Holder::nothing) {
        EXPECT_EQ(code, 0) << label;
        EXPECT_FALSE(fs::exists(from)) << label;
        EXPECT_EQ(read_file(to), "moved") << label;
        continue;
      }
      EXPECT_EQ(code, EEXIST) << label;
      EXPECT_EQ(read_file(from), "moved") << label;
      switch (holder) {
        case Holder::file: EXPECT_EQ(read_file(to), "theirs") << label; break;
        case Holder::dangling_link: EXPECT_TRUE(fs::is_symlink(to)) << label; break;
        default: EXPECT_TRUE(fs::is_directory(to)) << label; break;
      }
    }
  }
}

TEST(PlaceWithoutReplacing, MissingSourceIsAnError) {
  TempDir dir;
  EXPECT_EQ(util::place_without_replacing(dir / "absent", dir / "to"), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "to"));
}

}  // namespace

// Writing a new file beside others: complete content under the final name, never over an existing file.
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
