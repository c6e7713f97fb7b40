#include "util/private_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Whether another open of the folder could take its lock now (what a stale-folder sweep does).
bool lockable(const fs::path& folder) { return util::lock_private_folder(folder).valid(); }

TEST(PrivateFolder, OwnerOnlyFreshAndLockedWhileHeld) {
  TempDir parent;
  auto a = util::PrivateFolder::create("lirvex-test-", parent.path());
  auto b = util::PrivateFolder::create("lirvex-test-", parent.path());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().parent_path(), parent.path());
  const std::string name = a->path().filename().string();
  EXPECT_EQ(name.rfind("lirvex-test-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("lirvex-test-").size() + 6);

  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(lockable(a->path()));
}

TEST(PrivateFolder, DroppedWithEverythingInItUnlessKept) {
  TempDir parent;
  fs::path dropped, kept, moved;
  {
    auto folder = util::PrivateFolder::create("w-", parent.path()).value();
    dropped = folder.path();
    testsupport::write_file(dropped / "deep" / "file.bin", "bytes");
    fs::create_symlink(parent.path(), dropped / "link-out");  // removed as a link, never followed
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::exists(parent.path()));
  {
    auto folder = util::PrivateFolder::create("w-", parent.path()).value();
    kept = folder.path();
    testsupport::write_file(kept / "file.bin", "bytes");
    folder.keep();
    EXPECT_TRUE(lockable(kept));
  }
  EXPECT_EQ(testsupport::read_file(kept / "file.bin"), "bytes");
  {
    auto first = util::PrivateFolder::create("w-", parent.path()).value();
    moved = first.path();
    util::PrivateFolder second(std::move(first));
    EXPECT_EQ(second.path(), moved);
    { util::PrivateFolder gone(std::move(second)); }
    EXPECT_FALSE(fs::exists(moved));
  }
}

TEST(PrivateFolder, TheSystemTemporaryFolderByDefault) {
  TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto folder = util::PrivateFolder::create("lirvex-test-");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder->path().parent_path(), tmp.path());
}

TEST(PrivateFolder, ErrorsAreTheSystemsText) {
  TempDir parent;
  auto missing = util::PrivateFolder::create("w-", parent / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(LockPrivateFolder, OnlyARealFolderOfOursThatNobodyHolds) {
  TempDir parent;
  fs::create_directory(parent / "real");
  fs::create_directory_symlink(parent / "real", parent / "link");
  testsupport::write_file(parent / "file", "x");
  EXPECT_FALSE(lockable(parent / "link"));
  EXPECT_FALSE(lockable(parent / "file"));
  EXPECT_FALSE(lockable(parent / "absent"));
  util::UniqueFd held = util::lock_private_folder(parent / "real");
  ASSERT_TRUE(held.valid());
  EXPECT_FALSE(lockable(parent / "real"));
  held.reset();
  EXPECT_TRUE(lockable(parent / "real"));
}

}  // namespace
