// Files replaced or created in one step: the old bytes or the new ones, never a part, and no spare file.
#include "util/atomic_file.h"

#include "support/refused_calls.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Lists hidden entries too, so a leftover temporary makes a comparison with the full expected set
// fail.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().native());
  return out;
}

}  // namespace

TEST(AtomicFile, ReplaceKeepsPermissionsAndReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_file(dir / "note.md", "old");
  // 0640 differs from both 0644, a new file's usual mode under umask 022, and the 0600 of mkstemp,
  // so losing the old mode would show below.
  ASSERT_EQ(::chmod((dir / "note.md").c_str(), 0640), 0);
  ASSERT_TRUE(util::replace_file_atomically(dir / "note.md", "new"));
  EXPECT_EQ(read_file(dir / "note.md"), "new");
  EXPECT_EQ(fs::status(dir / "note.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Writing through the link would change elsewhere.md and leave link.md a link; the checks rule
  // out both.
  write_file(dir / "elsewhere.md", "keep me");
  fs::create_symlink(dir / "elsewhere.md", dir / "link.md");
  ASSERT_TRUE(util::replace_file_atomically(dir / "link.md", "fresh"));
  EXPECT_FALSE(fs::is_symlink(dir / "link.md"));
  EXPECT_EQ(read_file(dir / "link.md"), "fresh");
  EXPECT_EQ(read_file(dir / "elsewhere.md"), "keep me");
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"note.md", "elsewhere.md", "link.md"}));
}

TEST(AtomicFile, AWriteCutShortLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "note.md", "the whole old note");
  // The "fast" style forks without running the test again, so the child works in this very folder.
  // The "threadsafe" style would make a second TempDir in the child, and the checks after it would
  // look at an untouched one.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The size limit and the ignored signal stay in the child. SIGXFSZ would by default kill it at
  // the limit; ignored, it lets the write fail with EFBIG instead. With 64 bytes allowed, a file
  // of 1000 bytes can only be written in part. Exit code 0 needs both calls to fail, the create
  // with exactly that errno.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 64;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool replaced = util::replace_file_atomically(dir / "note.md", std::string(1000, 'n')).ok();
        const int created = util::create_file_atomically(dir / "other.md", std::string(1000, 'n'));
        std::_Exit(!replaced && created == EFBIG ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(dir / "note.md"), "the whole old note");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"note.md"});
}

TEST(AtomicFile, CreateNeverReplacesAnything) {
  TempDir dir;
  write_file(dir / "taken.md", "mine");
  // fs::exists follows links and would call this name free, yet the link itself occupies it.
  // Creating must answer EEXIST and must not make nowhere.md through the link.
  fs::create_symlink(dir / "nowhere.md", dir / "dangling.md");
  EXPECT_EQ(util::create_file_atomically(dir / "taken.md", "x"), EEXIST);
  EXPECT_EQ(util::create_file_atomically(dir / "dangling.md", "x"), EEXIST);
  EXPECT_EQ(read_file(dir / "taken.md"), "mine");
  EXPECT_FALSE(fs::exists(dir / "nowhere.md"));
  EXPECT_EQ(util::create_file_atomically(dir / "free.md", "new"), 0);
  EXPECT_EQ(read_file(dir / "free.md"), "new");
  // A missing parent folder is an error and is not created, as the list of names confirms.
  EXPECT_EQ(util::create_file_atomically(dir / "missing" / "a.md", "x"), ENOENT);
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"taken.md", "dangling.md", "free.md"}));
}

// The hidden temporary file beside a name of the full 255 bytes must still be a name the system takes.
TEST(AtomicFile, NamesOfTheFullLengthCanBeWritten) {
  TempDir dir;
  const fs::path longest = dir / std::string(255, 'n');
  ASSERT_TRUE(util::replace_file_atomically(longest, "first").ok());
  // The writer is also used directly, this time over an existing file: nothing replaces "first"
  // until commit() succeeds.
  util::AtomicFileWriter writer(longest);
  ASSERT_TRUE(writer.write("second").ok());
  ASSERT_TRUE(writer.commit().ok());
  EXPECT_EQ(read_file(longest), "second");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{std::string(255, 'n')});
}

namespace {

// The id of a process that has ended (and been reaped).
pid_t ended_process_id() {
  // Until it is reaped, an ended child keeps its id as a zombie and would still look alive to a
  // check such as kill(pid, 0). _Exit keeps the child from running the test program's exit
  // handlers or flushing its copied output buffers.
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace

// A writer killed between writing its temporary and renaming it leaves the temporary for good.
TEST(AtomicFile, TemporariesOfEndedWritersAreRemovedAndNothingElse) {
  TempDir dir, outside;
  const std::string dead = std::to_string(ended_process_id());
  // This test process stands in for the writer still at work, as it surely runs during the
  // cleanup.
  const std::string alive = std::to_string(::getpid());
  const fs::path root = dir / "root";
  struct Case {
    fs::path path;
    bool removed;
  };
  // The first two have the full form: a dot, the file's name, ".tmp-", the id of an ended process,
  // a dash and a number. Each later entry departs from it in one respect, such as a missing
  // number, an empty id or a trailing ".bak", or lies where the cleanup must not go.
  const Case cases[] = {
      {root / (".a.md.tmp-" + dead + "-0"), true},
      {root / "sub" / "deeper" / (".b b.md.tmp-" + dead + "-17"), true},
      {root / (".c.md.tmp-" + alive + "-0"), false},  // a writer at work
      {root / ("a.md.tmp-" + dead + "-0"), false},    // not hidden
      {root / (".a.md.tmp-" + dead), false},
      {root / (".tmp-" + dead + "-0"), false},
      {root / (".a.md.tmp-" + dead + "-x"), false},
      {root / (".a.md.tmp--0"), false},
      {root / (".a.md.tmp-" + dead + "-0.bak"), false},
      {root / ".git" / (".d.md.tmp-" + dead + "-0"), false},  // folders indexing skips
      {root / "_originals" / (".d.md.tmp-" + dead + "-0"), false},
      {outside / (".e.md.tmp-" + dead + "-0"), false},  // reached only through a link leading out
  };
  for (const auto& c : cases) write_file(c.path, "partial");
  // Kept apart from the table because the loop above writes each entry as a file.
  fs::create_directories(root / (".f.md.tmp-" + dead + "-0"));  // a folder of that name
  // Following this link would also remove the matching file in `outside` and raise the count to 3.
  fs::create_directory_symlink(outside.path(), root / "out");

  // The predicate names folders to leave alone, so the matching files inside .git and _originals
  // stay. The expected 2 is the number of entries marked true.
  EXPECT_EQ(util::remove_abandoned_temporaries(root, [](const fs::path& p) {
              const std::string name = p.filename().native();
              return name == ".git" || name == "_originals";
            }),
            2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(root / (".f.md.tmp-" + dead + "-0")));
}

// exFAT through FUSE has neither an exclusive rename nor hard links: a new file is still placed, and a taken
// name is still never replaced.
TEST(AtomicFile, CreateWorksWhereHardLinksAreRefused) {
  TempDir dir;
  write_file(dir / "taken.md", "old");
  // -1 is neither success nor an errno, so a body that never ran cannot pass for a result.
  int created = -1, taken = -1;
  // EINVAL is what renameat2 answers where a file system lacks the flag asked for. Both link calls
  // are refused because the library may use either one. The assertion also fails the test when the
  // filter cannot be installed, since the body is then skipped.
  ASSERT_TRUE(testsupport::run_with_refusals(
      {{__NR_renameat2, EINVAL}, {__NR_link, EPERM}, {__NR_linkat, EPERM}}, [&] {
        created = util::create_file_atomically(dir / "new.md", "fresh");
        taken = util::create_file_atomically(dir / "taken.md", "x");
      }));
  EXPECT_EQ(created, 0) << std::strerror(created);
  EXPECT_EQ(read_file(dir / "new.md"), "fresh");
  // The fallback must still notice the taken name, not just manage to place a new file.
  EXPECT_EQ(taken, EEXIST);
  EXPECT_EQ(read_file(dir / "taken.md"), "old");
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"new.md", "taken.md"}));
}
