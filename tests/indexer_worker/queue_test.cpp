// The indexer queue: de-duplication, order, status, folder walks and the database swap.
#include "indexer/queue/worker.h"

#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;
using indexer::worker::IndexerHandle;
using indexer::worker::IndexerStatus;

namespace {

// Exercises the handle's queue with no worker spawned, so paths stay queued until a test looks at
// them. Each test puts paths in through `enqueue_path` or `enqueue_dir` and reads them back
// through `queued_paths` and `status`. `set_db` does double duty: it swaps the database, and
// because it also empties the queue, tests call it to start afresh midway. The paths given to
// `enqueue_path` need not exist, whereas the folder walks run over real files in a temporary
// folder.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = db::Database::open(dir / "a.db", testsupport::db_options());
    auto b = db::Database::open(dir / "b.db", testsupport::db_options());
    ASSERT_TRUE(a && b);
    db_a = *a;
    db_b = *b;
    handle = std::make_shared<IndexerHandle>(db_a, std::make_shared<const indexer::media::tools::Settings>(),
                                             testsupport::embedder());
  }
  // Compares without order, since the order in which a directory is listed is unspecified.
  std::set<fs::path> queued_set() const {
    auto q = handle->queued_paths();
    return {q.begin(), q.end()};
  }

  testsupport::TempDir dir;
  db::DatabasePtr db_a, db_b;
  std::shared_ptr<IndexerHandle> handle;
};

}  // namespace

TEST_F(QueueTest, EqualPathsAreQueuedOnce) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  // Equality is judged on the text of the path. Doubled slashes, inner `.` parts and a trailing
  // slash make no difference, but letter case, a `..` part and a leading `./` on one side only do.
  const Case cases[] = {
      {"/v/notes/a.md", "/v/notes/a.md", true},
      {"/v/notes/a.md", "/v//notes///a.md", true},
      {"/v/notes/a.md", "/v/./notes/./a.md", true},
      {"/v/notes", "/v/notes/", true},
      {"./v/a.md", "./v/./a.md", true},
      {"/v/notes/a.md", "/v/notes/A.md", false},
      {"/v/notes/a.md", "/v/x/../notes/a.md", false},
      {"./a.md", "a.md", false},
  };
  for (const auto& c : cases) {
    // Handing back the same database clears what the previous case queued; otherwise the depths
    // would add up.
    handle->set_db(db_a);
    handle->enqueue_path(c.first);
    handle->enqueue_path(c.second);
    EXPECT_EQ(handle->status().queue_depth, c.same ? 1u : 2u) << c.first << " vs " << c.second;
    // The path queued first stays at the front; an equal one that follows does not take its place.
    EXPECT_EQ(handle->queued_paths().front(), fs::path(c.first));
  }
}

TEST_F(QueueTest, KeepsFirstInFirstOutOrder) {
  const std::vector<fs::path> paths = {"/v/c.md", "/v/a.md", "/v/b.md", "/v/a.md", "/v/d.md", "/v/c.md"};
  for (const auto& p : paths) handle->enqueue_path(p);
  // Six paths go in and four stay: the second `a.md` and `c.md` are dropped, and the first ones
  // keep their places.
  EXPECT_EQ(handle->queued_paths(), (std::vector<fs::path>{"/v/c.md", "/v/a.md", "/v/b.md", "/v/d.md"}));
}

TEST_F(QueueTest, StatusAndItsJson) {
  // The initialiser order is idle, queue depth, active file, indexed count, error count.
  EXPECT_EQ(handle->status(), (IndexerStatus{true, 0, std::nullopt, 0, 0}));
  EXPECT_EQ(indexer::worker::to_json(handle->status()),
            R"({"idle":true,"queue_depth":0,"active_file":null,"indexed_count":0,"error_count":0})");
  handle->enqueue_path("/v/a.md");
  handle->enqueue_path("/v/b.md");
  // Waiting paths alone make the status not idle, even though no worker is running and no file is
  // active.
  EXPECT_EQ(handle->status(), (IndexerStatus{false, 2, std::nullopt, 0, 0}));
  // The accented letters pass through as raw UTF-8 bytes, while the quotes inside the name are
  // escaped.
  EXPECT_EQ(indexer::worker::to_json(IndexerStatus{false, 0, "r\xC3\xA9sum\xC3\xA9 \"1\".md", 7, 2}),
            "{\"idle\":false,\"queue_depth\":0,\"active_file\":\"r\xC3\xA9sum\xC3\xA9 \\\"1\\\".md\","
            "\"indexed_count\":7,\"error_count\":2}");
}

TEST_F(QueueTest, SetDbEmptiesTheQueueAndSwapsTheDatabase) {
  handle->enqueue_path("/v/a.md");
  EXPECT_EQ(handle->db(), db_a);
  handle->set_db(db_b);
  EXPECT_EQ(handle->db(), db_b);
  EXPECT_EQ(handle->status(), (IndexerStatus{true, 0, std::nullopt, 0, 0}));
  // The de-duplication forgot the dropped path too.
  handle->enqueue_path("/v/a.md");
  EXPECT_EQ(handle->status().queue_depth, 1u);
}

TEST_F(QueueTest, FolderWalkQueuesEveryFileTheSkipRuleLetsThrough) {
  const fs::path v = dir / "vault";
  for (const char* rel : {"a.md", "photo.png", "archive.zip", "server.log", "noext", "sub/deeper/code.rs"})
    testsupport::write_file(v / rel, "x");
  // None of these ten may be queued. They cover skipped file names as well as skipped folders, and
  // `sub/_originals` shows that the folder rule also holds below the top level.
  for (const char* rel : {".hidden.md", "Thumbs.db", "movie.mp4.part", "clip.f137.mp4", "v.captions.txt",
                          ".git/HEAD", "node_modules/p/index.js", "_originals/a.pdf", "sub/_originals/b.pdf",
                          ".obsidian/workspace.json"})
    testsupport::write_file(v / rel, "x");

  handle->enqueue_dir(v);
  EXPECT_EQ(queued_set(), (std::set<fs::path>{v / "a.md", v / "photo.png", v / "archive.zip", v / "server.log",
                                              v / "noext", v / "sub" / "deeper" / "code.rs"}));

  handle->set_db(db_a);
  // The skip rule applies to the folder handed in, not just to those met on the way. A plain file
  // or a missing path queues nothing either.
  for (const fs::path& p : {v / ".git", v / "node_modules", v / "_originals", v / "a.md", dir / "missing"})
    handle->enqueue_dir(p);
  EXPECT_TRUE(handle->queued_paths().empty());
}

// A file is queued once, under its own path: links are never walked, whether they lead out, to a folder or a
// file inside, or back to the root.
TEST_F(QueueTest, FolderWalkQueuesEachFileUnderItsOwnPathOnly) {
  testsupport::TempDir outside;
  testsupport::write_file(outside / "secret.md", "s");
  const fs::path v = dir / "vault";
  testsupport::write_file(v / "real" / "r.md", "r");
  fs::create_directory_symlink(outside.path(), v / "out");              // target outside
  fs::create_symlink(outside / "secret.md", v / "secret-link.md");      // file outside
  fs::create_directory_symlink(v / "real", v / "alias");                // a folder inside
  fs::create_directory_symlink(v, v / "real" / "loop");                 // back to the root
  // A relative target is resolved from the folder that holds the link, so `.` here means the vault
  // itself.
  fs::create_directory_symlink(".", v / "mirror");                      // the root itself
  fs::create_symlink(v / "real" / "r.md", v / "r-link.md");             // a file inside
  ASSERT_TRUE(handle->db()->set_setting("vault_root", v.string()));

  handle->enqueue_dir(v);
  // `r.md` can also be reached through `alias`, `r-link.md`, `mirror` and `loop`, yet only its own
  // path is queued. Following `loop` or `mirror` would lead the walk back into itself.
  EXPECT_EQ(queued_set(), std::set<fs::path>{v / "real" / "r.md"});
  // A folder reached through a link is not walked when it is handed in either.
  handle->set_db(handle->db());
  handle->enqueue_dir(v / "alias");
  handle->enqueue_dir(v / "mirror");
  EXPECT_TRUE(handle->queued_paths().empty());
}

// The bytes FF and FE never occur in valid UTF-8. `inner.md` has a valid name of its own but is
// left out because its folder spoils the full path.
TEST_F(QueueTest, PathsThatAreNotUtf8AreLeftOut) {
  const fs::path v = dir / "vault";
  testsupport::write_file(v / "ok.md", "x");
  testsupport::write_file(v / "bad-\xFF.md", "x");
  testsupport::write_file(v / "bad-\xFE-dir" / "inner.md", "x");
  handle->enqueue_dir(v);
  EXPECT_EQ(queued_set(), std::set<fs::path>{v / "ok.md"});
  handle->enqueue_path(v / "bad-\xFF.md");
  // The depth is still 1 from `ok.md`: a path queued directly meets the same rule and is dropped
  // without an error.
  EXPECT_EQ(handle->status().queue_depth, 1u);
}
