#include "util/place_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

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
