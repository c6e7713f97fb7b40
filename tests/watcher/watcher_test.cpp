// The folder watcher on the real kernel, with shortened settle timing: what reaches the indexer queue and
// the database, and how the generation counter retires watcher threads.
#include "watcher/watcher.h"

#include "db/database.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "support/wait_until.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using testsupport::wait_until;
using namespace std::chrono_literals;
using indexer::worker::IndexerHandle;

namespace {

db::VaultFile row_for(const fs::path& path, const std::string& id) {
  db::VaultFile f;
  f.id = id;
  f.path = util::path_to_text(path);
  f.name = util::path_to_text(path.filename());
  f.status = db::FileStatus::Indexed;
  f.updated_at = 1;
  return f;
}

// The kernel's events, of which a test can have the ones that matter lost, as when the kernel's queue
// overflows; it then delivers the overflow notice the kernel gives.
class LossyEvents : public platform::FolderEvents {
 public:
  LossyEvents(std::unique_ptr<platform::FolderEvents> real, std::atomic<bool>& lose, std::atomic<bool>& overflow)
      : real_(std::move(real)), lose_(lose), overflow_(overflow) {}
  util::Status watch(const fs::path& root) override {
    roots_.push_back(root);
    return real_->watch(root);
  }
  platform::FolderEvent next(std::chrono::milliseconds timeout) override {
    if (overflow_.exchange(false)) {
      platform::FolderEvent ev;
      ev.kind = platform::FolderEvent::Kind::Overflow;
      ev.paths = roots_;
      ev.is_dir = true;
      ev.error = "event queue overflowed";
      return ev;
    }
    platform::FolderEvent ev = real_->next(timeout);
    if (lose_ && ev.kind != platform::FolderEvent::Kind::Timeout && ev.kind != platform::FolderEvent::Kind::Closed) {
      return {};
    }
    return ev;
  }
  void interrupt() override { real_->interrupt(); }

 private:
  std::unique_ptr<platform::FolderEvents> real_;
  std::atomic<bool>& lose_;
  std::atomic<bool>& overflow_;
  std::vector<fs::path> roots_;
};

// The events a watcher thread reads, telling when it went idle: it asked to wait without a limit (which it
// does only with nothing left to settle) and no event was waiting to be read.
class IdleRecordingEvents : public platform::FolderEvents {
 public:
  struct Record {
    std::atomic<uint64_t> calls{0};      // next() calls begun
    std::atomic<uint64_t> idle_call{0};  // the number of the latest call that found the watcher idle
    std::atomic<int64_t> last_wait_ms{0};
  };

  IdleRecordingEvents(std::unique_ptr<platform::FolderEvents> real, Record& record)
      : real_(std::move(real)), record_(record) {}
  util::Status watch(const fs::path& root) override { return real_->watch(root); }
  platform::FolderEvent next(std::chrono::milliseconds timeout) override {
    const uint64_t call = ++record_.calls;
    record_.last_wait_ms = timeout.count();
    if (timeout != kWaitForever) return real_->next(timeout);
    platform::FolderEvent ev = real_->next(0ms);
    if (ev.kind != platform::FolderEvent::Kind::Timeout) return ev;
    if (interrupted_.exchange(false)) return ev;  // the look above took the stop's wake-up
    record_.idle_call = call;
    return real_->next(timeout);
  }
  void interrupt() override {
    interrupted_ = true;
    real_->interrupt();
  }

 private:
  std::unique_ptr<platform::FolderEvents> real_;
  Record& record_;
  std::atomic<bool> interrupted_{false};
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    auto opened = db::Database::open(dir / "vault.db", testsupport::db_options());
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    indexer = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                              testsupport::embedder());
  }
  void TearDown() override {
    watchers.stop();
    EXPECT_EQ(watchers.running(), 0u);
  }

  fs::path root() const { return dir / "root"; }
  void start(watcher::WatchTiming t, watcher::EventSource source = {}) {
    watchers.start({root()}, indexer, t,
                   [this, source = std::move(source)](
                       platform::SkipFolder skip) -> util::Result<std::unique_ptr<platform::FolderEvents>> {
                     auto inner = source ? source(std::move(skip)) : platform::open_folder_events(std::move(skip));
                     if (!inner) return std::move(inner).take_error();
                     return std::unique_ptr<platform::FolderEvents>(
                         new IdleRecordingEvents(std::move(*inner), waits));
                   });
    // The watches are in place once a change of the probe file comes through.
    int round = 0;
    ASSERT_TRUE(wait_until([&] {
      if (round++ % 20 == 0) testsupport::write_file(root() / "probe.txt", "probe " + std::to_string(round));
      return queued().count(root() / "probe.txt") > 0;
    }));
    ASSERT_TRUE(settled());
    indexer->set_db(db);  // empties the queue
  }
  // Waits until the watcher has gone idle since the call: every event of the changes made before it has been
  // read and settled, and nothing more is queued until another change comes. A change of a hidden file (which
  // the watcher leaves out) wakes a watcher that was idle already.
  bool settled() {
    const uint64_t after = waits.calls;
    testsupport::write_file(root() / ".settle", std::to_string(after));
    return wait_until([&] { return waits.idle_call > after; });
  }
  std::multiset<fs::path> queued() const {
    auto q = indexer->queued_paths();
    return {q.begin(), q.end()};
  }
  bool has_row(const fs::path& p) {
    auto r = db->get_file_by_path(util::path_to_text(p));
    return r && r->has_value();
  }

  static watcher::WatchTiming fast() {
    watcher::WatchTiming t;
    t.tick = 30ms;
    t.max_hold = 300ms;
    return t;
  }

  testsupport::TempDir dir;
  db::DatabasePtr db;
  indexer::worker::IndexerPtr indexer;
  IdleRecordingEvents::Record waits;  // of the watcher started by start()
  watcher::Watchers watchers;  // after what its thread uses, so that it ends first
};

}  // namespace

// ---------------------------------------------------------------- flush rules, one flush at a time

TEST_F(WatcherTest, FlushRules) {
  const watcher::WatchTiming t;  // 24 settle ticks, 2 gone ticks
  fs::create_directories(root() / "folder");
  testsupport::write_file(root() / "folder" / "inside.md", "x");
  testsupport::write_file(root() / "five.md", "12345");
  testsupport::write_file(root() / "empty.md", "");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(fs::create_directories(root() / ".git"));
  testsupport::write_file(root() / ".git" / "HEAD", "x");

  struct Case {
    const char* name;
    fs::path path;
    watcher::Pending in;
    bool queued;                  // the path (or, for a folder, its file) is queued
    std::optional<watcher::Pending> kept;  // the record put back
  };
  using P = watcher::Pending;
  const Case cases[] = {
      {"skipped path is dropped", root() / ".git" / "HEAD", P{}, false, std::nullopt},
      {"folder is queued whole", root() / "folder", P{}, true, std::nullopt},
      {"new file is measured first", root() / "five.md", P{}, false, P{5, 1, false, false}},
      {"unchanged size is queued", root() / "five.md", P{5, 1, false, false}, true, std::nullopt},
      {"changed size is measured again", root() / "five.md", P{3, 7, false, false}, false, P{5, 8, false, false}},
      {"still changing at the last tick is queued", root() / "five.md", P{3, 24, false, false}, true, std::nullopt},
      {"empty file waits", root() / "empty.md", P{0, 3, false, false}, false, P{0, 4, false, false}},
      {"empty file is queued at the last tick", root() / "empty.md", P{0, 24, false, false}, true, std::nullopt},
      {"removed but present again counts as a file", root() / "five.md", P{5, 0, true, false}, true, std::nullopt},
      {"neither file nor folder waits", root() / "pipe", P{9, 2, false, false}, false, P{9, 3, false, false}},
      {"neither file nor folder is dropped at the last tick", root() / "pipe", P{0, 24, false, false}, false,
       std::nullopt},
      {"vanished path gets a grace", root() / "nothing.md", P{0, 1, false, false}, false, P{0, 2, false, false}},
  };
  for (const auto& c : cases) {
    indexer->set_db(db);
    watcher::PendingMap pending{{c.path, c.in}};
    watcher::flush_pending(pending, *indexer, t);
    auto q = indexer->queued_paths();
    const fs::path expect = c.path == root() / "folder" ? root() / "folder" / "inside.md" : c.path;
    EXPECT_EQ(q == std::vector<fs::path>{expect}, c.queued) << c.name;
    if (!c.queued) {
      EXPECT_TRUE(q.empty()) << c.name;
    }
    if (c.kept) {
      ASSERT_EQ(pending.size(), 1u) << c.name;
      const P& got = pending.begin()->second;
      EXPECT_EQ(got.last_len, c.kept->last_len) << c.name;
      EXPECT_EQ(got.ticks, c.kept->ticks) << c.name;
    } else {
      EXPECT_TRUE(pending.empty()) << c.name;
    }
  }
}

TEST_F(WatcherTest, FlushReportsVanishedPaths) {
  const watcher::WatchTiming t;
  const fs::path removed = root() / "removed.md", renamed = root() / "renamed.md", waiting = root() / "waiting.md";
  const fs::path folder = root() / "gone-folder";
  for (auto [p, id] : {std::pair{removed, "r"}, {renamed, "n"}, {waiting, "w"}, {folder / "a.md", "fa"},
                       {folder / "sub" / "b.md", "fb"}, {root() / "gone-folder-2" / "c.md", "keep"}})
    ASSERT_TRUE(db->upsert_file(row_for(p, id)));

  watcher::PendingMap pending{{removed, {0, 0, true, false}},    // a remove event: gone at once
                              {renamed, {0, 2, false, false}},   // no remove event: gone after its grace
                              {waiting, {0, 1, false, false}},   // still within its grace
                              {folder, {0, 2, false, true}}};    // a folder that left: its files' rows go
  watcher::flush_pending(pending, *indexer, t);

  EXPECT_FALSE(has_row(removed));
  EXPECT_FALSE(has_row(renamed));
  EXPECT_TRUE(has_row(waiting));
  EXPECT_FALSE(has_row(folder / "a.md"));
  EXPECT_FALSE(has_row(folder / "sub" / "b.md"));
  EXPECT_TRUE(has_row(root() / "gone-folder-2" / "c.md"));
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(WatcherTest, FlushOfAFolderPrunesRowsOfMissingFiles) {
  fs::create_directories(root() / "new");
  testsupport::write_file(root() / "new" / "n.md", "n");
  ASSERT_TRUE(db->upsert_file(row_for(root() / "old.md", "old")));
  watcher::PendingMap pending{{root() / "new", {}}};
  watcher::flush_pending(pending, *indexer);
  EXPECT_EQ(indexer->queued_paths(), std::vector<fs::path>{root() / "new" / "n.md"});
  EXPECT_FALSE(has_row(root() / "old.md"));
}

// ---------------------------------------------------------------- the watcher thread

TEST_F(WatcherTest, CreateModifyRenameDelete) {
  testsupport::write_file(root() / "keep.md", "keep");
  testsupport::write_file(root() / "old.md", "old");
  testsupport::write_file(root() / "doomed.md", "doomed");
  ASSERT_TRUE(db->upsert_file(row_for(root() / "old.md", "old")));
  ASSERT_TRUE(db->upsert_file(row_for(root() / "doomed.md", "doomed")));
  start(fast());

  testsupport::write_file(root() / "new.md", "new text");
  EXPECT_TRUE(wait_until([&] { return queued().count(root() / "new.md"); }));

  {
    std::ofstream out(root() / "keep.md", std::ios::app);
    out << " more";
  }
  EXPECT_TRUE(wait_until([&] { return queued().count(root() / "keep.md"); }));

  fs::rename(root() / "old.md", root() / "moved.md");
  EXPECT_TRUE(wait_until([&] { return queued().count(root() / "moved.md") && !has_row(root() / "old.md"); }));

  fs::remove(root() / "doomed.md");
  EXPECT_TRUE(wait_until([&] { return !has_row(root() / "doomed.md"); }));

  EXPECT_EQ(queued(), (std::multiset<fs::path>{root() / "new.md", root() / "keep.md", root() / "moved.md"}));
}

TEST_F(WatcherTest, FolderMovedInIsQueuedAndFolderMovedOutTakesItsRows) {
  testsupport::TempDir outside;
  testsupport::write_file(outside / "incoming" / "a.md", "a");
  testsupport::write_file(outside / "incoming" / "deep" / "b.txt", "b");
  testsupport::write_file(root() / "leaving" / "c.md", "c");
  testsupport::write_file(root() / "leaving" / "deep" / "d.md", "d");
  ASSERT_TRUE(db->upsert_file(row_for(root() / "leaving" / "c.md", "c")));
  ASSERT_TRUE(db->upsert_file(row_for(root() / "leaving" / "deep" / "d.md", "d")));
  ASSERT_TRUE(db->upsert_file(row_for(root() / "leaving-not" / "e.md", "e")));
  testsupport::write_file(root() / "leaving-not" / "e.md", "e");
  start(fast());

  fs::rename(outside / "incoming", root() / "incoming");
  EXPECT_TRUE(wait_until([&] {
    return queued() == std::multiset<fs::path>{root() / "incoming" / "a.md", root() / "incoming" / "deep" / "b.txt"};
  }));

  fs::rename(root() / "leaving", outside / "trash");
  EXPECT_TRUE(wait_until(
      [&] { return !has_row(root() / "leaving" / "c.md") && !has_row(root() / "leaving" / "deep" / "d.md"); }));
  EXPECT_TRUE(has_row(root() / "leaving-not" / "e.md"));
}

// Links made while watching are followed nowhere: what a link leads to inside the root is indexed under its
// own path only (the watches do not follow links, so rows under a link's path would never hear of a change),
// one that leads out queues nothing, and rows kept under a link's path go, also when a link is re-pointed.
TEST_F(WatcherTest, LinksMadeWhileWatchingAreFollowedNowhere) {
  ASSERT_TRUE(db->set_setting("vault_root", util::path_to_text(root())));
  testsupport::TempDir outside;
  testsupport::write_file(outside / "private" / "diary.md", "dear diary");
  testsupport::write_file(outside / "shadow", "secret");
  testsupport::write_file(root() / "inner" / "own.md", "own words");
  fs::create_directory_symlink(root() / "inner", root() / "moving");
  // Rows an older build kept under link paths, and one of a file that a link will replace.
  ASSERT_TRUE(db->upsert_file(row_for(root() / "secret.md", "s")));
  ASSERT_TRUE(db->upsert_file(row_for(root() / "moving" / "own.md", "m")));
  ASSERT_TRUE(db->upsert_file(row_for(root() / "inner" / "own.md", "own")));
  start(fast());

  fs::create_directory_symlink(outside / "private", root() / "to-private");
  fs::remove(root() / "secret.md");
  fs::create_symlink(outside / "shadow", root() / "secret.md");
  fs::create_directory_symlink(root() / "inner", root() / "inner-link");
  fs::create_directory_symlink(".", root() / "mirror");
  fs::create_directory_symlink(outside / "private", root() / "moving.new");
  fs::rename(root() / "moving.new", root() / "moving");  // re-pointed outside, as "ln -sfn" does
  // A file settles a flush after the links were handled.
  testsupport::write_file(root() / "marker.md", "m");
  ASSERT_TRUE(wait_until([&] { return queued().count(root() / "marker.md") > 0; }));
  EXPECT_EQ(queued(), std::multiset<fs::path>{root() / "marker.md"});
  EXPECT_TRUE(wait_until([&] { return !has_row(root() / "secret.md") && !has_row(root() / "moving" / "own.md"); }));
  EXPECT_TRUE(has_row(root() / "inner" / "own.md"));
}

// Events lost to a full kernel queue (a large unzip) would leave their files out for good: the overflow
// notice makes the watcher walk its roots again.
TEST_F(WatcherTest, QueueOverflowWalksTheRootsAgain) {
  std::atomic<bool> lose{false}, overflow{false};
  start(fast(), [&](platform::SkipFolder skip) -> util::Result<std::unique_ptr<platform::FolderEvents>> {
    auto real = platform::open_folder_events(std::move(skip));
    if (!real) return std::move(real).take_error();
    return std::unique_ptr<platform::FolderEvents>(new LossyEvents(std::move(*real), lose, overflow));
  });
  lose = true;
  const std::set<fs::path> unzipped = {root() / "unzipped" / "a.md", root() / "unzipped" / "deep" / "b.txt",
                                       root() / "c.md"};
  for (const auto& p : unzipped) testsupport::write_file(p, "words");
  overflow = true;
  EXPECT_TRUE(wait_until([&] {
    auto q = queued();
    return std::includes(q.begin(), q.end(), unzipped.begin(), unzipped.end());
  }));
}

// Every file of a burst is queued once: after the burst has settled and the queue is emptied, none comes back.
TEST_F(WatcherTest, BurstOfFilesIsQueuedOnce) {
  start(fast());
  std::set<fs::path> expected;
  for (int i = 0; i < 2000; ++i) {
    fs::path p = root() / ("d" + std::to_string(i % 10)) / ("note-" + std::to_string(i) + ".md");
    testsupport::write_file(p, "# Note " + std::to_string(i) + "\n\nbody\n");
    expected.insert(p);
  }
  ASSERT_TRUE(wait_until([&] { return indexer->status().queue_depth >= 2000; }));
  // A queue that kept refilling after the tree went quiet would never let the watcher settle.
  ASSERT_TRUE(settled());
  auto q = queued();
  EXPECT_EQ(q.size(), 2000u);
  EXPECT_EQ(std::set<fs::path>(q.begin(), q.end()), expected);

  // Settled, it has nothing left to queue: an emptied queue stays empty.
  indexer->set_db(db);
  ASSERT_TRUE(settled());
  EXPECT_EQ(indexer->status().queue_depth, 0u);
}

TEST_F(WatcherTest, SkippedPathsQueueNothing) {
  start(fast());
  testsupport::write_file(root() / ".hidden.md", "h");
  testsupport::write_file(root() / ".git" / "HEAD", "x");
  testsupport::write_file(root() / "node_modules" / "p" / "i.js", "x");
  testsupport::write_file(root() / "_originals" / "a.pdf", "x");
  testsupport::write_file(root() / "Thumbs.db", "x");
  testsupport::write_file(root() / "video.mp4.part", "x");
  testsupport::write_file(root() / "marker.md", "m");
  // Events come in the order the changes were made: once the marker is queued, every skipped path before it
  // has been seen and dropped.
  ASSERT_TRUE(wait_until([&] { return queued().count(root() / "marker.md"); }));
  EXPECT_EQ(queued(), std::multiset<fs::path>{root() / "marker.md"});
}

// With nothing left to settle the watcher waits for the next event without a time limit, and a stop still
// ends that wait at once.
TEST_F(WatcherTest, AnIdleWatcherWaitsForEventsAndStillStops) {
  start(fast());
  EXPECT_TRUE(wait_until([&] { return waits.last_wait_ms == platform::FolderEvents::kWaitForever.count(); }));
  testsupport::write_file(root() / "woken.md", "w");
  EXPECT_TRUE(wait_until([&] { return queued().count(root() / "woken.md") > 0; }));
  EXPECT_TRUE(wait_until([&] { return waits.last_wait_ms == platform::FolderEvents::kWaitForever.count(); }));
  watchers.stop();  // would hang for good if the wait could not be interrupted
  EXPECT_EQ(watchers.running(), 0u);
}

// A stream of events that matter for nothing (inside ".git") must not keep the others from settling, even
// with a hold-back limit far beyond the test's patience.
TEST_F(WatcherTest, EventsUnderSkippedPathsDoNotHoldBackAFlush) {
  auto t = fast();
  t.max_hold = 10min;
  fs::create_directories(root() / "repo");
  start(t);
  // ".git" made after the watch started; files inside it produce events only if a watch got there.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    int i = 0;
    while (!stop) {
      testsupport::write_file(root() / "repo" / ".git" / "index", std::to_string(i++));
      testsupport::write_file(root() / ".cache.tmp", std::to_string(i));
      std::this_thread::sleep_for(5ms);
    }
  });
  testsupport::write_file(root() / "repo" / "readme.md", "hello");
  bool queued_while_busy = wait_until([&] { return queued().count(root() / "repo" / "readme.md"); }, 60s);
  stop = true;
  busy.join();
  EXPECT_TRUE(queued_while_busy);
}

// One file written without pause delays the others by at most the hold-back limit, and is itself queued
// once it has been held back for the last tick.
TEST_F(WatcherTest, BusyFileDoesNotStopTheWatcher) {
  auto t = fast();
  t.settle_ticks = 6;
  start(t);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    std::ofstream out(root() / "busy.log", std::ios::app);
    while (!stop) {
      out << "line\n" << std::flush;
      std::this_thread::sleep_for(5ms);
    }
  });
  testsupport::write_file(root() / "other.md", "other");
  bool other = wait_until([&] { return queued().count(root() / "other.md"); }, 60s);
  bool log = wait_until([&] { return queued().count(root() / "busy.log"); }, 60s);
  stop = true;
  busy.join();
  EXPECT_TRUE(other);
  EXPECT_TRUE(log);
}

// The owner going away ends its watcher thread and joins it, with events still to come or not.
TEST_F(WatcherTest, DestroyingTheOwnerJoinsItsThread) {
  {
    watcher::Watchers owner;
    owner.start({root()}, indexer, fast());
    EXPECT_EQ(owner.running(), 1u);
    testsupport::write_file(root() / "pending.md", "pending");
  }
  EXPECT_EQ(indexer.use_count(), 1);  // the thread's reference went with it
}

TEST_F(WatcherTest, GenerationRetiresWatchers) {
  watchers.start({root()}, indexer, fast());
  watchers.start({root()}, indexer, fast());
  EXPECT_EQ(watchers.generation(), 2u);
  EXPECT_EQ(watchers.running(), 1u);

  // Only missing roots: the generation moves on, the running watcher stops, none starts.
  watchers.start({dir / "absent"}, indexer, fast());
  EXPECT_EQ(watchers.generation(), 3u);
  EXPECT_EQ(watchers.running(), 0u);

  // A retired watcher queues nothing more: start returned only once it had been joined.
  testsupport::write_file(root() / "late.md", "late");
  EXPECT_TRUE(indexer->queued_paths().empty());
  EXPECT_EQ(indexer.use_count(), 1);  // no thread holds the indexer any longer
}
