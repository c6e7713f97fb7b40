// The inotify layer on the real kernel: which changes come through, and how the watch set follows the tree.
#include "platform/folder_events.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;
using platform::FolderEvent;
using Kind = platform::FolderEvent::Kind;
using namespace std::chrono_literals;

namespace {

// One path of one event in a form that can be ordered, so that a test can look it up in a set. The
// folder flag is part of the key: a file and a folder created at the same path are different
// entries.
struct Seen {
  Kind kind;
  fs::path path;
  bool is_dir;
  bool operator<(const Seen& o) const {
    return std::tie(kind, path, is_dir) < std::tie(o.kind, o.path, o.is_dir);
  }
};

// Everything that arrives until the stream has been quiet for `quiet`.
std::vector<FolderEvent> drain(platform::FolderEvents& ev, std::chrono::milliseconds quiet = 150ms) {
  std::vector<FolderEvent> out;
  // The wait starts anew after each event, so `quiet` limits the gap between two events and not
  // the whole time spent here. A closed stream ends the loop too.
  for (;;) {
    FolderEvent e = ev.next(quiet);
    if (e.kind == Kind::Timeout || e.kind == Kind::Closed) return out;
    out.push_back(std::move(e));
  }
}

// Order, repeats and the error text are lost here; a test that needs one of them has to read the
// events themselves.
std::set<Seen> flat(const std::vector<FolderEvent>& events) {
  std::set<Seen> s;
  for (const auto& e : events)
    for (const auto& p : e.paths) s.insert({e.kind, p, e.is_dir});
  return s;
}

// Compares from the start of the path text, so an event for the folder itself counts as well as
// one for something below it.
bool any_under(const std::vector<FolderEvent>& events, const fs::path& folder) {
  for (const auto& e : events)
    for (const auto& p : e.paths)
      if (p.native().rfind(folder.native(), 0) == 0) return true;
  return false;
}

// The filter looks at the last name of a path only, so a folder of such a name is skipped at any
// depth. The stream comes back with the root already watched, and changes made from then on wait
// in it until they are read.
std::unique_ptr<platform::FolderEvents> open_watching(const fs::path& root) {
  auto ev = platform::open_folder_events([](const fs::path& p) {
    auto n = p.filename().native();
    return n == ".git" || n == "node_modules" || n == "_originals";
  });
  EXPECT_TRUE(ev) << ev.error();
  auto st = (*ev)->watch(root);
  EXPECT_TRUE(st) << st.error();
  return std::move(*ev);
}

}  // namespace

TEST(FolderEvents, ReportsCreateModifyRenameAndRemove) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "old.txt", "x");
  auto ev = open_watching(dir.path());

  testsupport::write_file(dir / "new.txt", "hello");
  {
    // The block closes the file before the rename below. Text still buffered at that point would
    // be written under the new name, and the change would be reported for "renamed.txt" instead.
    std::ofstream out(dir / "old.txt", std::ios::app);
    out << "more";
  }
  fs::rename(dir / "old.txt", dir / "renamed.txt");
  fs::remove(dir / "new.txt");
  auto seen = flat(drain(*ev));

  EXPECT_TRUE(seen.count({Kind::Create, dir / "new.txt", false}));
  EXPECT_TRUE(seen.count({Kind::Modify, dir / "new.txt", false}));
  EXPECT_TRUE(seen.count({Kind::Modify, dir / "old.txt", false}));
  // The old name of a move is a rename, not a removal: it may come back.
  EXPECT_TRUE(seen.count({Kind::Rename, dir / "old.txt", false}));
  EXPECT_FALSE(seen.count({Kind::Remove, dir / "old.txt", false}));
  EXPECT_TRUE(seen.count({Kind::Create, dir / "renamed.txt", false}));
  EXPECT_TRUE(seen.count({Kind::Remove, dir / "new.txt", false}));
}

// Opening, reading, closing and listing must stay silent; otherwise whoever reads a file because
// it changed would cause the next event by doing so.
TEST(FolderEvents, ReadingFilesProducesNothing) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "a.md", "# A\n\nbody\n");
  fs::create_directories(dir / "sub");
  testsupport::write_file(dir / "sub" / "b.md", "b");
  auto ev = open_watching(dir.path());

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testsupport::read_file(dir / "a.md"), "# A\n\nbody\n");
    EXPECT_EQ(testsupport::read_file(dir / "sub" / "b.md"), "b");
    int fd = ::open((dir / "a.md").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir.path(), ec)) (void)e;
  }
  EXPECT_TRUE(drain(*ev).empty());
}

TEST(FolderEvents, FollowsFoldersThatAppearAndDropsThoseThatLeave) {
  testsupport::TempDir dir;
  // Folders are renamed between the two temporary folders below, which works only while both are
  // on one file system.
  testsupport::TempDir outside;
  fs::create_directories(dir / "root");
  fs::create_directories(outside / "incoming" / "deep");
  fs::create_directories(dir / "root" / "leaving" / "inner");
  const fs::path root = dir / "root";
  auto ev = open_watching(root);

  // A folder made after the watch started, and one nested below it, are watched.
  fs::create_directories(root / "made" / "below");
  // An inotify watch covers one directory and not the tree below it, so each new folder needs a
  // watch of its own. Reading until the stream is quiet lets that happen before the file is
  // written, and takes the folders' own events out of the next check.
  drain(*ev);
  testsupport::write_file(root / "made" / "below" / "x.txt", "x");
  EXPECT_TRUE(flat(drain(*ev)).count({Kind::Create, root / "made" / "below" / "x.txt", false}));

  // A folder moved in brings its existing subfolders into the watch.
  fs::rename(outside / "incoming", root / "incoming");
  EXPECT_TRUE(flat(drain(*ev)).count({Kind::Create, root / "incoming", true}));
  testsupport::write_file(root / "incoming" / "deep" / "y.txt", "y");
  EXPECT_TRUE(flat(drain(*ev)).count({Kind::Create, root / "incoming" / "deep" / "y.txt", false}));

  // A folder moved out is reported once, as a folder rename; changes in it no longer arrive.
  fs::rename(root / "leaving", outside / "gone");
  auto moved = flat(drain(*ev));
  EXPECT_TRUE(moved.count({Kind::Rename, root / "leaving", true}));
  // The kernel ties a watch to the directory and not to its path, so it would live on after the
  // move. Unless the watches of the folder and of "inner" are dropped, these writes would still
  // arrive, under paths that no longer exist.
  testsupport::write_file(outside / "gone" / "inner" / "z.txt", "z");
  testsupport::write_file(outside / "gone" / "w.txt", "w");
  EXPECT_TRUE(drain(*ev).empty());

  // A deleted folder is a removal of a folder.
  fs::remove_all(root / "made");
  EXPECT_TRUE(flat(drain(*ev)).count({Kind::Remove, root / "made", true}));
}

// ".git" is there before the watch starts and the others come later, so both the first walk and
// the handling of new folders have to apply the filter.
TEST(FolderEvents, SkippedFoldersGetNoWatch) {
  testsupport::TempDir dir;
  fs::create_directories(dir / ".git" / "objects");
  auto ev = open_watching(dir.path());
  fs::create_directories(dir / "node_modules" / "pkg");
  fs::create_directories(dir / "docs" / "_originals");
  // Throws away the events of making the folders: the watched parent may report a skipped folder
  // itself, and the checks below would count that.
  drain(*ev);

  testsupport::write_file(dir / ".git" / "objects" / "ab", "x");
  testsupport::write_file(dir / ".git" / "HEAD", "ref");
  testsupport::write_file(dir / "node_modules" / "pkg" / "index.js", "x");
  testsupport::write_file(dir / "docs" / "_originals" / "a.pdf", "x");
  auto events = drain(*ev);
  EXPECT_FALSE(any_under(events, dir / ".git"));
  EXPECT_FALSE(any_under(events, dir / "node_modules"));
  EXPECT_FALSE(any_under(events, dir / "docs" / "_originals"));
}

// One link leads out of the root and the other back up to it, so following them would watch
// foreign files or walk in a circle.
TEST(FolderEvents, LinksBelowTheRootAreNotFollowed) {
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  fs::create_directories(dir / "root" / "real");
  fs::create_symlink(outside.path(), dir / "root" / "out-link");
  fs::create_directory_symlink(dir / "root", dir / "root" / "real" / "loop");
  auto ev = open_watching(dir / "root");

  testsupport::write_file(outside / "o.txt", "o");
  EXPECT_TRUE(drain(*ev).empty());
  // A change in a real folder shows that the silence before it did not come from a dead stream.
  testsupport::write_file(dir / "root" / "real" / "r.txt", "r");
  auto seen = flat(drain(*ev));
  EXPECT_TRUE(seen.count({Kind::Create, dir / "root" / "real" / "r.txt", false}));
}

// The failure comes back as a status, both for a missing folder and for one whose parent is
// missing too.
TEST(FolderEvents, MissingRootFailsToWatch) {
  testsupport::TempDir dir;
  auto ev = platform::open_folder_events(nullptr);
  ASSERT_TRUE(ev);
  EXPECT_FALSE((*ev)->watch(dir / "absent"));
  EXPECT_FALSE((*ev)->watch(dir / "absent" / "x"));
}

// Far more events than the kernel queue holds, none read in between: the overflow is reported with the
// roots, and the watches still work afterwards (including a folder made during the flood).
TEST(FolderEvents, QueueOverflowIsReportedWithTheRoots) {
  testsupport::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "bulk");
  auto ev = open_watching(root);
  // Each new file brings at least a creation and a modification, so some 24000 events meet a queue
  // that by default holds 16384.
  for (int i = 0; i < 12000; ++i) testsupport::write_file(root / "bulk" / ("f" + std::to_string(i)), "x");
  // Made when the queue is already full, so its own creation event is lost. Only a new walk of the
  // root after the overflow can find it and give it a watch.
  fs::create_directories(root / "late");

  bool overflow = false;
  // Goes through the events directly because flat() would drop the error text.
  for (const auto& e : drain(*ev, 300ms)) {
    if (e.kind == Kind::Overflow) {
      overflow = true;
      // The lost paths are unknown, so the notice names the watched root, the place to look again.
      EXPECT_EQ(e.paths, std::vector<fs::path>{root});
      EXPECT_FALSE(e.error.empty());
    }
  }
  EXPECT_TRUE(overflow);
  testsupport::write_file(root / "late" / "after.txt", "y");
  EXPECT_TRUE(flat(drain(*ev)).count({Kind::Create, root / "late" / "after.txt", false}));
}
