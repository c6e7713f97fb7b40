#include "semantic_reference.h"
#include "support/text_embedder.h"

#include <fcntl.h>

#include <cstddef>

using namespace semantic_reference;

// The copy shared between processes.


TEST_F(SemanticTest, HandlesOnOneFileShareOneCopyAndEachSeesTheOthersWrites) {
  std::mt19937 rng(5);
  const auto pool = vector_pool(rng, 5);
  auto some = [&](int n) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i) out.push_back(pool[rng() % pool.size()]);
    return out;
  };
  for (int f = 0; f < 30; ++f) store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", some(1 + f % 7));
  ASSERT_TRUE(db->set_setting("vault_root", "/v"));
  const std::vector<std::vector<float>> queries = {pool[0], pool[2], vector_pool(rng, 1)[0]};

  // One search loads the copy; from then on neither handle loads it again.
  ASSERT_TRUE(db->merge_semantic({}, queries[0], 3));
  ASSERT_TRUE(db->search_copy_shared());
  const CopyState loaded = copy_state(file);
  ASSERT_TRUE(loaded.usable && loaded.valid && !loaded.busy);
  expect_plain_results(*db, file, queries, "first load");

  // A second handle on the file, with its own connection and file lock, as another process has them.
  auto other = db::Database::open(file, testsupport::db_options()).value();
  auto other_store = [&](const std::string& id, int n) {
    ASSERT_TRUE(other->upsert_file(file_row(id, "/v/" + id + ".md")));
    std::vector<db::ChunkRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back({id + " other " + std::to_string(i), i, {}, embedding_bytes(pool[rng() % 5])});
    ASSERT_TRUE(other->replace_chunks(id, rows));
  };
  struct Step {
    const char* name;
    std::function<void()> write;
  } steps[] = {
      {"nothing written", [] {}},
      {"the other handle stores files", [&] { other_store("o1", 4), other_store("o2", 40); }},
      {"this handle stores a file", [&] { store("here", "/v/here.md", some(3)); }},
      {"the other handle re-stores a file", [&] { other_store("f3", 2); }},
      {"this handle deletes a file", [&] { ASSERT_TRUE(db->delete_file("f4")); }},
      {"the other handle deletes one", [&] { ASSERT_TRUE(other->delete_file("o1")); }},
      {"a file moves out of the roots", [&] { raw_exec(file, "UPDATE files SET path = '/w/f5.md' WHERE id = 'f5'"); }},
      {"embeddings change in place", [&] { raw_exec(file, "UPDATE chunks SET embedding = substr(embedding, 1, 40) WHERE id % 5 = 0"); }},
  };
  for (const auto& step : steps) {
    step.write();
    expect_plain_results(*other, file, queries, std::string(step.name) + ", searched by the other handle");
    expect_plain_results(*db, file, queries, std::string(step.name) + ", searched here");
  }
  EXPECT_TRUE(other->search_copy_shared());
  // Both kept the one copy in step by catching up: nobody loaded it again.
  EXPECT_EQ(copy_state(file).epoch, loaded.epoch);
}

// The load at start-up reads the table on its own connection in large runs of the file and writes the
// copy a run of blocks at a time: rows enough for several runs, with files and rows interleaved on disk.
TEST_F(SemanticTest, ACopyLoadedInTheBackgroundGivesWhatTheStraightforwardAlgorithmGives) {
  std::mt19937 rng(21);
  const auto pool = vector_pool(rng, 6);
  for (int f = 0; f < 12; ++f) {
    std::vector<std::vector<float>> vectors;
    for (int c = 0; c < 1 + f * 97 % 1000; ++c) vectors.push_back(pool[rng() % pool.size()]);
    store("f" + std::to_string(f), (f % 5 == 4 ? "/w/f" : "/v/f") + std::to_string(f) + ".md", vectors);
  }
  raw_exec(file, "UPDATE chunks SET embedding = substr(embedding, 1, 12) WHERE id % 301 = 0");
  ASSERT_TRUE(db->set_setting("vault_root", "/v"));
  const std::vector<std::vector<float>> queries = {pool[1], pool[5], vector_pool(rng, 1)[0]};

  for (const char* step : {"no copy on disk: a full load", "the copy on disk: mapped as it is"}) {
    auto opened = db::Database::open(file, testsupport::db_options()).value();
    opened->load_search_copy_in_background();
    opened->wait_for_search_copy();
    EXPECT_TRUE(opened->search_copy_shared()) << step;
    expect_plain_results(*opened, file, queries, step);
    const CopyState state = copy_state(file);
    EXPECT_TRUE(state.valid && !state.busy) << step;
  }
}

TEST_F(SemanticTest, ACopyLeftHalfWrittenByAKilledWriterIsLoadedAgain) {
  std::mt19937 rng(9);
  const auto pool = vector_pool(rng, 4);
  for (int f = 0; f < 40; ++f) {
    std::vector<std::vector<float>> vectors;
    for (int c = 0; c < 50; ++c) vectors.push_back(pool[size_t(f + c) % pool.size()]);
    store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", vectors);
  }
  const std::vector<std::vector<float>> queries = {pool[1], pool[3]};
  expect_plain_results(*db, file, queries, "first load");

  // A writer that keeps changing every embedding and bringing the copy in step, killed while it writes.
  auto watcher = VectorStore::open_shared(db::detail::vector_file_for(file), db::detail::EmbeddingMatrix::kFormat);
  ASSERT_TRUE(watcher && watcher->lock(false, std::chrono::minutes(1)) && watcher->refresh());
  watcher->unlock();
  const volatile uint32_t& busy = watcher->header().busy;
  CopyState left;
  for (int attempt = 0; !left.busy; ++attempt) {
    ASSERT_LT(attempt, 100) << "the writer was never caught inside a write";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto writer = db::Database::open(file, testsupport::db_options()).value();
      for (int round = 0;; ++round) {
        raw_exec(file, "UPDATE chunks SET embedding = (SELECT embedding FROM chunks WHERE id = " +
                           std::to_string(1 + round % 7) + ")");
        (void)writer->merge_semantic({}, pool[0], 1);
      }
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!busy && waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    left = copy_state(file);  // the write may have ended before the signal landed: then try again
  }
  ASSERT_TRUE(left.usable);

  expect_plain_results(*db, file, queries, "after the writer died");
  const CopyState after = copy_state(file);
  EXPECT_FALSE(after.busy);
  EXPECT_TRUE(after.valid);
  EXPECT_NE(after.epoch, left.epoch) << "loaded again from the database";
}

TEST(SemanticSearchCopy, WhereNoCopyCanBeSharedEachProcessKeepsItsOwn) {
  struct Case {
    const char* name;
    size_t rows_before, rows_after;  // stored before the first search, and added before the second
    bool folder_in_the_way;          // the shared file's name is taken by a folder
    bool limit_before;               // the file size limit (a full disk) holds from the first search on
    bool no_overwrite = false;       // the file takes no write even over its own blocks (copy on write)
    // The copy is loaded again in place and the disk fills part-way: its vectors are written in runs of
    // 6 MiB, several in flight at once, and more runs than are ever in flight.
    bool cut_while_loading_again = false;
  } cases[] = {
      {"the shared file cannot be opened", 300, 300, true, false},
      {"no room for the copy", 3000, 0, false, true},
      {"no room for the copy to grow", 100, 3000, false, false},
      {"no room to write over the copy's own blocks", 300, 20, false, false, true},
      {"no room part-way through loading it again", 20000, 0, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::in_fresh_process([&] {
      TempDir dir;
      const fs::path file = dir / "v.db";
      auto db = db::Database::open(file, testsupport::db_options()).value();
      std::mt19937 rng(3);
      const auto pool = vector_pool(rng, 3);
      // Rows come from another connection, as from another process, whose writes leave the copy alone.
      auto writer = db::Database::open(file, testsupport::db_options()).value();
      auto add = [&](const std::string& id, size_t n) {
        ASSERT_TRUE(writer->upsert_file(file_row(id, "/v/" + id + ".md")));
        std::vector<db::ChunkRow> rows;
        for (size_t i = 0; i < n; ++i) rows.push_back({id + " " + std::to_string(i), int64_t(i), {}, embedding_bytes(pool[i % 3])});
        ASSERT_TRUE(writer->replace_chunks(id, rows));
      };
      add("a", c.rows_before);
      if (c.folder_in_the_way) fs::create_directory(db::detail::vector_file_for(file));
      // A full disk, as this process sees it: the shared file may not grow past its size now (the
      // database files are only read from here on).
      auto fill_disk = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        std::error_code ec;
        const uintmax_t size = fs::file_size(db::detail::vector_file_for(file), ec);
        // Without room to overwrite, only the header page below the segments can still be written.
        const rlim_t cap = c.no_overwrite ? rlim_t(1) << 20 : rlim_t((ec ? 0 : size) + 65536);
        const rlimit limit{cap, cap};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      };
      if (c.limit_before) fill_disk();
      const std::vector<std::vector<float>> queries = {pool[0], pool[2]};
      expect_plain_results(*db, file, queries, "first search");
      if (c.cut_while_loading_again) {
        ASSERT_TRUE(db->search_copy_shared());
        // Marked not whole, as a writer that died leaves it; the disk then takes the header, the first run
        // and part of the second.
        const int fd = ::open(db::detail::vector_file_for(file).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const uint64_t not_whole = 0;
        ASSERT_EQ(pwrite(fd, &not_whole, sizeof not_whole, off_t(offsetof(VectorStore::Header, valid))),
                  ssize_t(sizeof not_whole));
        ::close(fd);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(11) << 20, rlim_t(11) << 20};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        expect_plain_results(*db, file, queries, "loaded again, the disk full part-way");
      }
      if (c.rows_after) {
        add("b", c.rows_after);
        if (!c.limit_before && !c.folder_in_the_way) {
          EXPECT_TRUE(db->search_copy_shared());
          fill_disk();
        }
        expect_plain_results(*db, file, queries, "after more rows");
      }
      EXPECT_FALSE(db->search_copy_shared());
      const CopyState left = copy_state(file);
      EXPECT_FALSE(left.valid && !left.busy) << "no other process may take a part-written copy for whole";
    });
  }
}

// Deleting the file with the highest chunk ids leaves the copy current: later searches, of this handle
// and of another, neither write the copy nor move its generation.
TEST_F(SemanticTest, ASearchWithNoWritesLeavesTheGenerationAsItWas) {
  std::mt19937 rng(9);
  const auto pool = vector_pool(rng, 6);
  store("a", "/v/a.md", {pool[0], pool[1]});
  store("b", "/v/b.md", {pool[2], pool[3], pool[4]});
  ASSERT_TRUE(db->merge_semantic({}, pool[5], 3));
  ASSERT_TRUE(db->search_copy_shared());
  ASSERT_TRUE(db->delete_file("b"));
  expect_plain_results(*db, file, {pool[5]}, "after the delete");
  const CopyState caught_up = copy_state(file);
  ASSERT_TRUE(caught_up.usable && caught_up.valid);
  expect_plain_results(*db, file, {pool[5], pool[0]}, "again");
  auto other = db::Database::open(file, testsupport::db_options()).value();
  expect_plain_results(*other, file, {pool[5]}, "another handle");
  const CopyState later = copy_state(file);
  EXPECT_EQ(later.generation, caught_up.generation);
  EXPECT_EQ(later.epoch, caught_up.epoch);
}

// The start-up load finds which files lie under the roots, so that a new process's first search checks no
// path; a file outside them keeps its answer too. A path is checked again only when its row or the roots
// change.
TEST_F(SemanticTest, TheStartUpLoadChecksEveryPathOnceAndSearchesCheckNoneAgain) {
  std::mt19937 rng(26);
  const auto pool = vector_pool(rng, 4);
  // Every other file lies outside the vault folder, and not only by its text: /w does not lead into /v.
  for (size_t f = 0; f < 6; ++f)
    store("f" + std::to_string(f), (f % 2 ? "/w/f" : "/v/f") + std::to_string(f) + ".md", {pool[f % 4], pool[(f + 1) % 4]});
  ASSERT_TRUE(db->set_setting("vault_root", "/v"));
  const std::vector<std::vector<float>> queries = {pool[0], pool[3]};
  for (const char* step : {"no copy on disk: a full load", "the copy on disk: mapped as it is"}) {
    SCOPED_TRACE(step);
    auto opened = db::Database::open(file).value();
    opened->load_search_copy_in_background();
    opened->wait_for_search_copy();
    const uint64_t by_the_load = opened->search_copy_paths_checked();
    EXPECT_EQ(by_the_load, 6u) << "the load checks each file's path once";
    expect_plain_results(*opened, file, queries, step);
    EXPECT_EQ(opened->search_copy_paths_checked(), by_the_load) << "searches checked paths the load had checked";

    store("f1", std::string("/v/moved-") + step[0] + ".md", {pool[2]});  // another handle moves one file
    expect_plain_results(*opened, file, queries, std::string(step) + ", after a write");
    EXPECT_EQ(opened->search_copy_paths_checked(), by_the_load + 1);

    ASSERT_TRUE(db->set_watch_roots({"/w"}));  // other roots: every path anew
    expect_plain_results(*opened, file, queries, std::string(step) + ", other roots");
    EXPECT_EQ(opened->search_copy_paths_checked(), by_the_load + 1 + 6);
    ASSERT_TRUE(db->set_watch_roots({}));
  }
}
