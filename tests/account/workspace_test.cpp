/*
 * Switches a workspace to a second database and, from inside the old database's deleter, starts a
 * reader on another thread. The reader must get the workspace's generation before that deleter
 * returns, which it can do only if the switch holds no lock that a view needs.
 */
#include "account/workspace.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

// Closing the old database may wait for its background load of the vectors: nobody who reads the workspace
// (every window command) waits for that.
TEST(Workspace, TheOldDatabaseIsClosedWithNoLockHeld) {
  testsupport::TempDir dir;
  auto real = db::Database::open(dir.path() / "old.db", testsupport::db_options()).value();
  auto next = db::Database::open(dir.path() / "new.db", testsupport::db_options()).value();
  account::Workspace* workspace = nullptr;
  std::jthread reader;
  std::promise<uint64_t> seen;
  std::future<uint64_t> answer = seen.get_future();
  bool closed = false;
  bool answered_meanwhile = false;
  db::DatabasePtr old(real.get(), [&, keep = real](db::Database*) mutable {
    closed = true;
    reader = std::jthread([&] { seen.set_value(workspace->view().generation); });
    // The wait is bounded: if the reader were blocked by the switch, the flag would turn false
    // after 20 seconds instead of both threads waiting for each other.
    answered_meanwhile = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    keep.reset();
  });
  real.reset();
  account::Workspace ws(std::string("user-a"), std::move(old), std::nullopt);
  workspace = &ws;

  const account::WorkspaceView now = ws.activate(std::string("user-b"), next, std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(answered_meanwhile) << "a reader waited while the old database closed";
  reader.join();
  EXPECT_EQ(answer.get(), now.generation);
  EXPECT_EQ(ws.db(), next);
}
