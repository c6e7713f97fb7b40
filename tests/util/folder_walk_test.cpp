// The folder walk that follows links only when they stay inside its root.
#include "util/folder_walk.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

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

// One file, one path: links to places inside the roots (to the root itself, to a folder, to a file) lead to
// the path without links, and a link leading out leads nowhere.
TEST(FolderWalk, OwnPathIsThePathWithoutLinks) {
  TempDir dir;
  const fs::path root = dir / "root", other = dir / "other";
  write_file(root / "sub" / "in.md", "x");
  write_file(other / "o.md", "x");
  write_file(dir / "out.md", "x");
  fs::create_directory_symlink(root, dir / "root-alias");
  fs::create_directory_symlink(".", root / "mirror");
  fs::create_directory_symlink(root / "sub", root / "sublink");
  fs::create_symlink(root / "sub" / "in.md", root / "in-link.md");
  fs::create_symlink(dir / "out.md", root / "out-link.md");
  fs::create_directory_symlink(other, root / "to-other");
  // The first root is configured through a link: its own paths keep that spelling.
  const auto roots = util::resolve_roots({dir / "root-alias", other, dir / "missing"});
  ASSERT_EQ(roots.size(), 2u);
  const fs::path in = dir / "root-alias" / "sub" / "in.md";
  struct Case {
    fs::path path;
    std::optional<fs::path> own;
  };
  const Case cases[] = {
      {in, in},
      {root / "sub" / "in.md", in},
      {root / "mirror" / "mirror" / "sub" / "in.md", in},
      {root / "sublink" / "in.md", in},
      {root / "in-link.md", in},
      {root / "mirror", dir / "root-alias"},
      {root / "to-other" / "o.md", other / "o.md"},  // another root's file keeps that root's path
      {root / "out-link.md", std::nullopt},
      {root / "absent.md", std::nullopt},
      {dir / "out.md", std::nullopt},
  };
  // The set that resolves its roots once answers the same.
  const util::RootSet set({dir / "root-alias", other, dir / "missing"});
  for (const auto& c : cases) {
    EXPECT_EQ(util::own_path(c.path, roots), c.own) << c.path;
    EXPECT_EQ(util::is_own_path(c.path, roots), c.own && *c.own == c.path) << c.path;
    EXPECT_EQ(set.own_path(c.path), c.own) << c.path;
    EXPECT_EQ(set.is_own_path(c.path), c.own && *c.own == c.path) << c.path;
  }
  EXPECT_TRUE(util::is_own_path(dir / "root-alias" / "sub" / "" / "in.md", roots));
  EXPECT_TRUE(set.is_own_path(dir / "root-alias" / "sub" / "" / "in.md"));
  EXPECT_FALSE(set.is_own_path(dir / "root-alias" / "sub" / ".." / "sub" / "in.md"));
}

// Resolved once, the roots are still checked on every question: a folder on the way swapped for a link, or the
// root itself swapped for a link to another folder, gives the answers a fresh resolution gives.
TEST(FolderWalk, RootSetSeesFoldersSwappedForLinks) {
  TempDir dir;
  const fs::path root = dir / "root", inner = root / "inner", moved = dir / "moved";
  write_file(inner / "a.md", "a");
  write_file(dir / "elsewhere" / "inner" / "a.md", "b");
  const util::RootSet set({root});
  EXPECT_TRUE(set.is_own_path(inner / "a.md"));

  // The folder moved into another root-less place and a link left in its stead: no longer this root's file.
  fs::rename(inner, moved);
  fs::create_directory_symlink(moved, inner);
  EXPECT_EQ(set.own_path(inner / "a.md"), std::nullopt);
  fs::remove(inner);
  fs::rename(moved, inner);
  EXPECT_TRUE(set.is_own_path(inner / "a.md"));

  // The root swapped for a link to another folder: its files are that folder's, still under the root's name.
  fs::rename(root, dir / "old-root");
  fs::create_directory_symlink(dir / "elsewhere", root);
  EXPECT_EQ(set.own_path(inner / "a.md"), util::own_path(inner / "a.md", util::resolve_roots({root})));
  EXPECT_TRUE(set.is_own_path(inner / "a.md"));
  fs::remove(root);
  EXPECT_EQ(set.own_path(inner / "a.md"), std::nullopt);
}

TEST(FolderWalk, OwnPathWalkNeverGoesThroughALink) {
  TempDir dir;
  const fs::path root = dir / "root";
  write_file(root / "a.md", "a");
  write_file(root / "sub" / "b.md", "b");
  write_file(root / "skip" / "c.md", "c");
  write_file(dir / "outside" / "d.md", "d");
  fs::create_directory_symlink(".", root / "mirror");
  fs::create_directory_symlink(root / "sub", root / "a-sublink");  // listed before "sub" or not: never walked
  fs::create_directory_symlink(dir / "outside", root / "out");
  fs::create_symlink(root / "a.md", root / "a-link.md");
  std::vector<fs::path> files;
  util::walk_own_paths(
      root, [](const fs::path& p) { return p.filename() == "skip"; }, [&](const fs::path& p) { files.push_back(p); });
  EXPECT_EQ(std::multiset<fs::path>(files.begin(), files.end()),
            (std::multiset<fs::path>{root / "a.md", root / "sub" / "b.md"}));
}
