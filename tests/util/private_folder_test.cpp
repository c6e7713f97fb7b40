/*
 * Checks private work folders through their life: created with a fresh name and a lock, removed
 * when the owning object goes, and swept up later if the owning process died first. The lock tells
 * a folder in use from an abandoned one, so many checks simply try to take it again. The sweep
 * test needs a real death, so it starts the disabled test here as child processes, learns their
 * folders from small files they write, and kills them.
 */
#include "util/private_folder.h"

#include "support/child_spawn.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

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
  // The name is the prefix plus six more characters, which keep two folders with the same prefix
  // apart.
  EXPECT_EQ(name.size(), std::string("lirvex-test-").size() + 6);

  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits too, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The lock is refused even to a second open in the same process, so these checks need no child.
  EXPECT_FALSE(lockable(a->path()));
}

TEST(PrivateFolder, DroppedWithEverythingInItUnlessKept) {
  TempDir parent;
  // Paths are copied out of the blocks so the disk can be looked at after the owning objects are
  // gone.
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
    // keep() gives up the lock at once, while `folder` is still in scope.
    EXPECT_TRUE(lockable(kept));
  }
  EXPECT_EQ(testsupport::read_file(kept / "file.bin"), "bytes");
  {
    auto first = util::PrivateFolder::create("w-", parent.path()).value();
    moved = first.path();
    // A move hands over the duty to remove. The folder goes when `gone` is destroyed, while the
    // two emptied objects are still in scope.
    util::PrivateFolder second(std::move(first));
    EXPECT_EQ(second.path(), moved);
    { util::PrivateFolder gone(std::move(second)); }
    EXPECT_FALSE(fs::exists(moved));
  }
}

TEST(PrivateFolder, TheSystemTemporaryFolderByDefault) {
  TempDir tmp;
  // Must be set before create(), which is given no parent here and so uses this variable.
  testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto folder = util::PrivateFolder::create("lirvex-test-");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder->path().parent_path(), tmp.path());
}

TEST(PrivateFolder, ErrorsAreTheSystemsText) {
  TempDir parent;
  // The parent is not made on demand; it has to exist already.
  auto missing = util::PrivateFolder::create("w-", parent / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(LockPrivateFolder, OnlyARealFolderOfOursThatNobodyHolds) {
  TempDir parent;
  fs::create_directory(parent / "real");
  fs::create_directory_symlink(parent / "real", parent / "link");
  testsupport::write_file(parent / "file", "x");
  // The link is refused although the folder it points to could be locked, as the last check below
  // shows.
  EXPECT_FALSE(lockable(parent / "link"));
  EXPECT_FALSE(lockable(parent / "file"));
  EXPECT_FALSE(lockable(parent / "absent"));
  util::UniqueFd held = util::lock_private_folder(parent / "real");
  ASSERT_TRUE(held.valid());
  EXPECT_FALSE(lockable(parent / "real"));
  // Closing the descriptor is what frees the folder.
  held.reset();
  EXPECT_TRUE(lockable(parent / "real"));
}

// Started by the test below in a process of its own: makes a work folder in LIRVEX_TEST_PARENT, names it in
// "{parent}/made-{LIRVEX_TEST_ID}", and holds it until the test kills the process.
TEST(PrivateFolderOwner, DISABLED_HoldsAFolder) {
  const char* parent = std::getenv("LIRVEX_TEST_PARENT");
  const char* id = std::getenv("LIRVEX_TEST_ID");
  // Without both variables nobody started this as a child, so it skips instead of failing.
  if (!parent || !id) GTEST_SKIP();
  auto folder = util::PrivateFolder::create("lirvex-work-", parent);
  ASSERT_TRUE(folder.ok()) << folder.error();
  testsupport::write_file(folder->path() / "audio.wav", "sound");
  // Written under a dotted name and then renamed, so the waiting test never sees "made-" with only
  // part of the path in it.
  testsupport::write_file(fs::path(parent) / (std::string(".made-") + id), folder->path().string());
  fs::rename(fs::path(parent) / (std::string(".made-") + id), fs::path(parent) / (std::string("made-") + id));
  // Bounds the child's life in case the test ends without killing it.
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

// The folders of a process that was killed go; those of a live process, other names and links stay.
TEST(RemoveAbandonedPrivateFolders, OnlyWhatNoLiveProcessHolds) {
  TempDir parent;
  testsupport::ScopedEnv where("LIRVEX_TEST_PARENT", parent.path().c_str());
  auto start_owner = [&](const char* id) {
    // Lasts only for this call, so each child is started with its own id.
    testsupport::ScopedEnv which("LIRVEX_TEST_ID", id);
    const pid_t pid = testsupport::spawn_child(
        testsupport::disabled_test_child("owner", "PrivateFolderOwner.DISABLED_HoldsAFolder",
                                         parent / (std::string("log-") + id), parent / (std::string("err-") + id)));
    // Once the "made-" file shows, the child already holds its locked folder. An ASSERT cannot be
    // used because this lambda returns a value.
    EXPECT_TRUE(testsupport::wait_until([&] { return fs::exists(parent / (std::string("made-") + id)); }))
        << testsupport::read_file(parent / (std::string("log-") + id));
    return pid;
  };
  const pid_t killed = start_owner("killed");
  const pid_t live = start_owner("live");
  // Checked before any kill(), where a pid of 0 or -1 would signal a whole group of processes
  // instead of one child.
  ASSERT_GT(killed, 0);
  ASSERT_GT(live, 0);
  const fs::path dead_folder = testsupport::read_file(parent / "made-killed");
  const fs::path live_folder = testsupport::read_file(parent / "made-live");
  ::kill(killed, SIGKILL);
  // Waits for the child to be gone, and its lock with it, before the sweep runs.
  testsupport::wait_child(killed);

  auto aged = [&](const std::string& name, std::chrono::minutes age) {
    fs::create_directory(parent / name);
    // Sets the time back so that the folder looks `age` old without waiting.
    fs::last_write_time(parent / name, fs::file_time_type::clock::now() - age);
    return parent / name;
  };
  const fs::path staged_old = aged(".lirvex-work-s1s2s3", std::chrono::minutes(30));   // its process died while making it
  const fs::path staged_new = aged(".lirvex-work-n1n2n3", std::chrono::minutes(0));    // perhaps being made now
  const fs::path other = aged("other-work-o1o2o3", std::chrono::minutes(30));
  fs::create_directory(parent / "target");
  // The name matches the prefix, but it is a link: both it and its target must survive.
  fs::create_directory_symlink(parent / "target", parent / "lirvex-work-l1l2l3");

  // The two are the killed child's folder and staged_old. The first goes although it is new,
  // because its name is final and its lock is free; a dotted one must also be old enough.
  EXPECT_EQ(util::remove_abandoned_private_folders(parent.path(), "lirvex-work-"), 2u);
  EXPECT_FALSE(fs::exists(dead_folder));
  EXPECT_FALSE(fs::exists(staged_old));
  EXPECT_EQ(testsupport::read_file(live_folder / "audio.wav"), "sound");
  EXPECT_TRUE(fs::exists(staged_new));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(parent / "target"));
  EXPECT_TRUE(fs::is_symlink(parent / "lirvex-work-l1l2l3"));

  // Younger than the age asked for: kept, whoever holds it.
  const fs::path fresh = aged("lirvex-work-f1f2f3", std::chrono::minutes(0));
  // `fresh` is unlocked and would go under the default age, but it is younger than the hour asked
  // for here.
  EXPECT_EQ(util::remove_abandoned_private_folders(parent.path(), "lirvex-work-", std::chrono::hours(1)), 0u);
  EXPECT_TRUE(fs::exists(fresh));

  ::kill(live, SIGKILL);
  testsupport::wait_child(live);
  // Now the two are the second child's folder and `fresh`; staged_new is still too young to count.
  EXPECT_EQ(util::remove_abandoned_private_folders(parent.path(), "lirvex-work-"), 2u);
  EXPECT_FALSE(fs::exists(live_folder));
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
