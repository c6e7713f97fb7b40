// The folder walk that follows links only when they stay inside its root.
#include "util/folder_walk.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

TEST(FolderWalk, LinksAreFollowedOnlyInsideTheRootAndLoopsEnd) {
  TempDir dir;
  const fs::path root = dir / "root";
  write_file(root / "a.md", "a");
  write_file(root / "sub" / "b.md", "b");
  write_file(root / "skip" / "c.md", "c");
  write_file(dir / "outside" / "secret.md", "s");
  write_file(dir / "loose.md", "l");
  fs::create_directory_symlink(root / "sub", root / "sub-link");         // inside: followed
  fs::create_directory_symlink(dir / "outside", root / "out-link");      // leads out
  fs::create_symlink(dir / "loose.md", root / "loose-link.md");          // a file outside
  fs::create_directory_symlink(root, root / "sub" / "loop");             // back to the root
  fs::create_symlink(root / "gone", root / "dangling");

  std::multiset<fs::path> files;
  std::set<fs::path> asked;
  util::walk_within(
      root, fs::canonical(root),
      [&](const fs::path& p) {
        asked.insert(p);
        return p.filename() == "skip";
      },
      [&](const fs::path& p) { files.insert(p); });
  // Each folder is entered once, whichever name reaches it first.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count(root / "a.md"), 1u);
  EXPECT_EQ(files.count(root / "sub" / "b.md") + files.count(root / "sub-link" / "b.md"), 1u);
  EXPECT_TRUE(asked.count(root / "skip"));
  EXPECT_FALSE(asked.count(root / "skip" / "c.md"));
}

TEST(FolderWalk, ResolvesWithin) {
  TempDir dir;
  write_file(dir / "root" / "in.md", "x");
  write_file(dir / "out.md", "x");
  fs::create_directory_symlink(dir / "root", dir / "root-alias");
  fs::create_symlink(dir / "out.md", dir / "root" / "out-link.md");
  // A root named through a link is the same root.
  const auto roots = util::resolve_all({dir / "root-alias", dir / "missing"});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_TRUE(util::resolves_within(dir / "root" / "in.md", roots));
  EXPECT_TRUE(util::resolves_within(dir / "root-alias" / "in.md", roots));
  EXPECT_FALSE(util::resolves_within(dir / "root" / "out-link.md", roots));
  EXPECT_FALSE(util::resolves_within(dir / "root" / "absent.md", roots));
  EXPECT_FALSE(util::resolves_within(dir / "root" / "in.md", {}));

}
