// The worker thread: it sleeps until work comes instead of looking again and again, and the handle that
// owns it stops and joins it.
#include "indexer/queue/worker.h"

#include "indexer_worker/account_vault.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using testsupport::wait_until;
using namespace std::chrono_literals;
using indexer::worker::IndexerHandle;

namespace {

class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::open_account_vault(vault(), dir / "watch", db));
    handle = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                             testsupport::embedder());
  }
  fs::path vault() const { return dir / "vault"; }
  fs::path note(int i) const { return vault() / ("note" + std::to_string(i) + ".md"); }

  testsupport::TempDir dir;
  testsupport::ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  db::DatabasePtr db;
  std::shared_ptr<IndexerHandle> handle;
};

}  // namespace

// Every queued file wakes the worker once; it sleeps again when the queue is empty and not before.
TEST_F(WorkerThreadTest, SleepsUntilAFileIsQueued) {
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  ASSERT_TRUE(wait_until([&] { return handle->worker_sleeps() == 1; }));  // started and found nothing to do
  // A worker that looked again on a timer would sleep until a time; this one sleeps until woken.
  EXPECT_EQ(handle->worker_wakes_at(), std::nullopt);
  for (int i = 1; i <= 3; ++i) {
    testsupport::write_file(note(i), "# Note " + std::to_string(i) + "\n\nabout herons\n");
    handle->enqueue_path(note(i));
    ASSERT_TRUE(wait_until([&] {
      return handle->status().indexed_count == static_cast<uint64_t>(i) &&
             handle->worker_sleeps() == static_cast<uint64_t>(i + 1);
    })) << i;
  }
  EXPECT_EQ(handle->status().error_count, 0u);
}

// Dropping the last reference to the handle while files are still queued ends the worker after its current
// file and joins it: once the handle is gone, nothing of the worker holds the database any more.
TEST_F(WorkerThreadTest, DroppingTheHandleJoinsItsWorkerWithFilesQueued) {
  for (int i = 0; i < 40; ++i) testsupport::write_file(note(i), "# Note\n\nabout bitterns " + std::to_string(i) + "\n");
  handle->enqueue_dir(vault());
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  ASSERT_TRUE(wait_until([&] { return handle->status().indexed_count >= 1; }));
  std::weak_ptr<IndexerHandle> weak = handle;
  handle.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(db.use_count(), 1);
}

// Dropping the handle of a sleeping worker wakes it for the stop and joins it.
TEST_F(WorkerThreadTest, DroppingTheHandleWakesASleepingWorker) {
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  ASSERT_TRUE(wait_until([&] { return handle->worker_sleeps() == 1; }));
  handle.reset();
  EXPECT_EQ(db.use_count(), 1);
}

// Account "u1" with a short busy time-out, a note in its vault and an indexer over it whose worker has not started;
// hold() has another connection take the database's write lock until release().
class WorkerBusyDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::open_account_vault(dir / "vault", dir / "watch", db,
                                                            db::OpenOptions{.busy_timeout = 20ms}));
    handle = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                             testsupport::embedder());
    testsupport::write_file(note, "# Kestrel\n\nhovering kestrels\n");
  }
  void TearDown() override { release(); }
  void hold() {
    ASSERT_EQ(sqlite3_open((account::user_dir("u1") / "lirvex.db").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    if (!writer) return;
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    writer = nullptr;
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  db::DatabasePtr db;
  std::shared_ptr<IndexerHandle> handle;
  const fs::path note = dir / "vault" / "kestrel.md";
  sqlite3* writer = nullptr;
};

// A database that another connection holds past the busy time-out does not fail the file: it goes back to the
// queue and is indexed once the other writer is done, counted neither as an error nor twice.
TEST_F(WorkerBusyDatabase, AFileMetByABusyDatabaseIsIndexedOnceItIsFree) {
  // Another connection holds the write lock from before the file is queued.
  ASSERT_NO_FATAL_FAILURE(hold());
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  handle->enqueue_path(note);
  const bool tried = wait_until([&] { return handle->busy_retries() >= 2; });
  release();
  ASSERT_TRUE(tried);

  EXPECT_TRUE(wait_until([&] {
    auto row = db->get_file_by_path(util::path_to_text(note));
    return row && *row && (*row)->status == db::FileStatus::Indexed;
  }));
  EXPECT_TRUE(wait_until([&] { return handle->status().idle; }));
  EXPECT_EQ(handle->status().indexed_count, 1u);
  EXPECT_EQ(handle->status().error_count, 0u);
}

// Another account signs in while the worker is at a file of the first: the file is not put back into the next
// account's queue (a busy database would have it tried again), so it never lands in that account's database.
TEST_F(WorkerBusyDatabase, AFileOfTheAccountBeforeIsNotIndexedIntoTheNextOne) {
  // The next account has chosen no folder yet: every path counts as its own there.
  auto db_b = account::open_user_database("u2");
  ASSERT_TRUE(db_b) << db_b.error();
  // The first account's database stays busy, so the worker is at its file, again and again, when the switch comes.
  ASSERT_NO_FATAL_FAILURE(hold());
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  handle->enqueue_path(note);
  const bool tried = wait_until([&] { return handle->busy_retries() >= 2; });
  const uint64_t sleeps = handle->worker_sleeps();
  handle->set_db(*db_b);
  // The worker has finished its try and found nothing more to do.
  const bool settled = wait_until([&] { return handle->worker_sleeps() > sleeps && handle->status().idle; });
  release();
  ASSERT_TRUE(tried);
  ASSERT_TRUE(settled);

  auto rows = (*db_b)->list_files();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(handle->queued_paths().empty());
  EXPECT_EQ(handle->status().indexed_count, 0u);
}
