// Shared copies of the vectors that were forged, damaged, cut, copied or held by a process that stopped:
// every search still gives what the straightforward algorithm gives, in this process and in a fresh one.
#include "semantic_reference.h"
#include "support/text_embedder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>

#include <climits>
#include <fstream>

#include <cstddef>

using namespace semantic_reference;

namespace {

using Header = VectorStore::Header;

// Writes into the shared file as another program would: no lock, no care.
void poke(const fs::path& database, uint64_t offset, const void* bytes, size_t n) {
  const int fd = ::open(db::detail::vector_file_for(database).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, n, off_t(offset)), ssize_t(n));
  ::close(fd);
}

Header header_of(const fs::path& database) {
  auto store = VectorStore::open_shared(db::detail::vector_file_for(database), db::detail::EmbeddingMatrix::kFormat);
  Header h{};
  if (store && store->lock(false, std::chrono::minutes(1)) && store->refresh()) h = store->header();
  return h;
}

// Stores file `id` as `path` (by default under /v) with one chunk per vector, through `d`.
void put(db::Database& d, const std::string& id, const std::vector<std::vector<float>>& vectors, std::string path = {}) {
  ASSERT_TRUE(d.upsert_file(file_row(id, path.empty() ? "/v/" + id + ".md" : path)));
  std::vector<db::ChunkRow> rows;
  for (size_t i = 0; i < vectors.size(); ++i) rows.push_back({id + " " + std::to_string(i), int64_t(i), {}, embedding_bytes(vectors[i])});
  ASSERT_TRUE(d.replace_chunks(id, rows));
}

void expect_plain_results_in_fresh_process(const fs::path& file, const std::vector<std::vector<float>>& queries,
                                           const std::string& step) {
  testsupport::in_fresh_process([&] {
    auto fresh = db::Database::open(file, testsupport::db_options()).value();
    expect_plain_results(*fresh, file, queries, step + ", a fresh process");
  });
}

// Twenty files of a hundred rows, searched once: a copy large enough to be cut in its middle.
class CutCopyTest : public SemanticTest {
 protected:
  std::vector<std::vector<float>> fill(unsigned seed) {
    std::mt19937 rng(seed);
    const auto pool = vector_pool(rng, 4);
    for (int f = 0; f < 20; ++f) {
      std::vector<std::vector<float>> vectors;
      for (int c = 0; c < 100; ++c) vectors.push_back(pool[size_t(f + c) % pool.size()]);
      store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", vectors);
    }
    expect_plain_results(*db, file, {pool[1]}, "loaded");
    return pool;
  }
};

}  // namespace

TEST_F(SemanticTest, AForgedOrDamagedCopyIsLoadedAgainNeverScanned) {
  std::mt19937 rng(21);
  const auto pool = vector_pool(rng, 8);
  for (int f = 0; f < 6; ++f) store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", {pool[size_t(f)], pool[size_t(f + 1)], pool[size_t(f + 2) % 8]});
  const std::vector<std::vector<float>> queries = {pool[0], pool[3], pool[6]};
  expect_plain_results(*db, file, queries, "loaded");

  auto add_to = [&](size_t field, uint64_t amount) {
    uint64_t value = 0;
    const Header h = header_of(file);
    std::memcpy(&value, reinterpret_cast<const char*>(&h) + field, sizeof value);
    value += amount;
    poke(file, field, &value, sizeof value);
  };
  auto flip = [&](VectorStore::Segment segment, uint64_t at, unsigned char bits) {
    const Header h = header_of(file);
    ASSERT_TRUE(h.size) << "no usable copy to damage";
    unsigned char byte = 0;
    const int fd = ::open(db::detail::vector_file_for(file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(pread(fd, &byte, 1, off_t(h.offset[segment] + at)), 1);
    ::close(fd);
    byte ^= bits;
    poke(file, h.offset[segment] + at, &byte, 1);
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"a row count a million too high", [&] { add_to(offsetof(Header, rows), 1000000); }},
      {"a slot count past the slots", [&] { add_to(offsetof(Header, slots), 100000); }},
      {"texts past their segment", [&] { add_to(offsetof(Header, bytes_used), uint64_t(1) << 40); }},
      {"kept-aside values past their segment", [&] { add_to(offsetof(Header, aside_used), uint64_t(1) << 40); }},
      {"dead rows beyond the rows", [&] { add_to(offsetof(Header, dead), 1000); }},
      {"a segment moved past the end", [&] { add_to(offsetof(Header, offset) + 8 * VectorStore::kRows, uint64_t(1) << 30); }},
      {"another layout", [&] { add_to(offsetof(Header, format), 1); }},
      {"a flipped vector byte of the best row", [&] { flip(VectorStore::kVectors, 3, 0x40); }},
      {"a flipped byte of the first file id", [&] { flip(VectorStore::kBytes, 0, 0x01); }},
      {"a flipped chunk id", [&] { flip(VectorStore::kRows, 7, 0x40); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    expect_plain_results(*db, file, queries, c.name);
    expect_plain_results_in_fresh_process(file, queries, c.name);
  }
}

// A file cut to nothing and loaded again gets an epoch none had before: a process that keeps tables for
// the old one (which file is which slot) does not apply them to the new.
TEST_F(SemanticTest, ACopyCutToNothingIsLoadedUnderAnEpochNeverSeenBefore) {
  std::mt19937 rng(22);
  const auto pool = vector_pool(rng, 6);
  store("a", "/v/a.md", {pool[0], pool[1]});
  store("b", "/v/b.md", {pool[2], pool[3]});
  store("c", "/v/c.md", {pool[4], pool[5]});
  const std::vector<std::vector<float>> queries = {pool[0], pool[2], pool[5]};
  expect_plain_results(*db, file, queries, "loaded");
  const uint64_t first_epoch = copy_state(file).epoch;

  fs::resize_file(db::detail::vector_file_for(file), 0);
  raw_exec(file, "DELETE FROM chunks WHERE file_id = 'a'; DELETE FROM files WHERE id = 'a';");
  auto other = db::Database::open(file, testsupport::db_options()).value();
  expect_plain_results(*other, file, queries, "loaded again by another handle");
  EXPECT_NE(copy_state(file).epoch, first_epoch);

  store("b", "/v/b.md", {pool[5], pool[4], pool[0]});  // through the first handle, which follows its write
  expect_plain_results(*db, file, queries, "after the first handle's write");
  expect_plain_results(*other, file, queries, "after the first handle's write, the other handle");
  expect_plain_results_in_fresh_process(file, queries, "after the first handle's write");
}

// Two copies of one vault that went their own ways: the one's file beside the other's database is not
// taken for the other's, even where both logs have come as far.
TEST(SemanticSearchCopy, ACopiedVaultThatWentItsOwnWayIsNotServedFromTheOthersFile) {
  TempDir dir;
  const fs::path a = dir / "a.db", b = dir / "b" / "v.db";
  fs::create_directories(b.parent_path());
  std::mt19937 rng(23);
  const auto pool = vector_pool(rng, 6);
  const std::vector<std::vector<float>> queries = {pool[0], pool[3], pool[5]};
  {
    auto da = db::Database::open(a, testsupport::db_options()).value();
    put(*da, "x", {pool[0], pool[1]});
    put(*da, "y", {pool[2], pool[3]});
    expect_plain_results(*da, a, queries, "the first vault");
  }
  raw_exec(a, "VACUUM INTO '" + b.string() + "'");
  {
    auto da = db::Database::open(a, testsupport::db_options()).value();
    auto db_b = db::Database::open(b, testsupport::db_options()).value();
    put(*da, "x", {pool[4], pool[5]});      // the same steps, other vectors
    put(*db_b, "x", {pool[1], pool[0]});
    expect_plain_results(*da, a, queries, "the first vault, changed");
  }
  fs::copy_file(db::detail::vector_file_for(a), db::detail::vector_file_for(b), fs::copy_options::overwrite_existing);
  expect_plain_results_in_fresh_process(b, queries, "the copy beside the first vault's file");
}

// Reading a page the file no longer has would end the process: a scan cut short fails as damaged, and
// the next search loads the copy again.
TEST_F(CutCopyTest, AFileCutUnderAScanFailsItAsDamagedAndTheNextSearchLoadsAgain) {
  const auto pool = fill(24);
  const std::vector<std::vector<float>> queries = {pool[1]};

  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  {
    db::detail::EmbeddingMatrix matrix(db::detail::vector_file_for(file));
    auto stamp = db::detail::change_stamp(conn);
    ASSERT_TRUE(stamp);
    db::detail::MatrixRead read;
    ASSERT_TRUE(matrix.begin_read(conn, *stamp, read));
    // Another program cuts the file under the read (it takes no lock).
    fs::resize_file(db::detail::vector_file_for(file), header_of(file).offset[VectorStore::kVectors] + 4096);
    auto scanned = matrix.scan(pool[1], {}, 5);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error_kind(), util::ErrorKind::damaged);
  }
  sqlite3_close(conn);
  expect_plain_results(*db, file, queries, "after the cut");
  expect_plain_results_in_fresh_process(file, queries, "after the cut");
}

// A process that holds the shared copy and does not let go (stopped midway through a search or a
// write) holds up no other beyond the bound: that one answers from a copy of its own.
TEST_F(SemanticTest, AProcessHoldingTheCopyHoldsOthersUpNoLongerThanTheBound) {
  std::mt19937 rng(25);
  const auto pool = vector_pool(rng, 4);
  store("a", "/v/a.md", {pool[0], pool[1]});
  const std::vector<std::vector<float>> queries = {pool[0], pool[2]};
  expect_plain_results(*db, file, queries, "loaded");
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "a writer stopped midway" : "a reader stopped midway");
    auto held = VectorStore::open_shared(db::detail::vector_file_for(file), db::detail::EmbeddingMatrix::kFormat);
    ASSERT_TRUE(held && held->lock(exclusive, std::chrono::minutes(1)));
    // A change for the copy to catch up with: that needs the exclusive lock.
    store(exclusive ? "b" : "c", exclusive ? "/v/b.md" : "/v/c.md", {pool[2], pool[3]});
    auto other = db::Database::open(file, testsupport::db_options()).value();
    other->set_search_lock_wait(std::chrono::milliseconds(50));
    expect_plain_results(*other, file, queries, "while the copy is held");
    EXPECT_FALSE(other->search_copy_shared());
    held->unlock();
  }
}

namespace {

using Matrix = db::detail::EmbeddingMatrix;

// Runs `body` in a forked child with a bound: a child that has not ended by then hung, and is ended.
// The body's answer is its exit status (0: as expected).
void expect_child_ends_well(const std::function<int()>& body, const std::string& step) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(body());
  const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  const bool in_time = poll(&ended, 1, 120000) == 1;
  ::close(pidfd);
  if (!in_time) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(in_time) << step << ": the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << step << ": " << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace

// A file cut under a read outside the scan (the pages a new process maps ahead of its first search, a
// writer's private view) fails what read it; the process neither dies nor spins.
TEST_F(CutCopyTest, AFileCutUnderAReadOutsideTheScanFailsTheSearchAndNeverHangsIt) {
  const auto pool = fill(27);
  const std::vector<std::vector<float>> queries = {pool[1]};
  const fs::path vectors = db::detail::vector_file_for(file);
  const uint64_t cut_at = header_of(file).offset[VectorStore::kVectors] + 4096;

  expect_child_ends_well(
      [&] {
        sqlite3* conn = nullptr;
        if (sqlite3_open(file.c_str(), &conn) != SQLITE_OK) return 10;
        Matrix matrix(vectors);
        auto stamp = db::detail::change_stamp(conn);
        db::detail::MatrixRead read;
        if (!stamp || !matrix.begin_read(conn, *stamp, read)) return 11;
        if (!matrix.scan(pool[1], {}, 5)) return 12;  // a scan before: its guard is in place
        fs::resize_file(vectors, cut_at);
        matrix.prefault();
        auto scanned = matrix.scan(pool[1], {}, 5);
        if (scanned || scanned.error_kind() != util::ErrorKind::damaged) return 13;
        return 0;
      },
      "cut before the pages were mapped ahead");
  expect_plain_results(*db, file, queries, "after the first cut");

  expect_child_ends_well(
      [&] {
        auto store = VectorStore::open_shared(vectors, Matrix::kFormat);
        if (!store || !store->lock(true, std::chrono::minutes(1)) || !store->refresh() || !store->begin_write()) return 20;
        const uint64_t from = store->header().offset[VectorStore::kVectors];
        const uint64_t bytes = store->header().capacity[VectorStore::kVectors];
        fs::resize_file(vectors, cut_at);
        unsigned sum = 0;
        const auto* v = store->at<unsigned char>(VectorStore::kVectors);
        for (uint64_t i = 0; i < bytes; i += 4096) sum += v[i];
        (void)from;
        if (!store->cut()) return 21;
        if (store->end_write()) return 22;  // zeros that stand in for the cut pages are never written
        return sum == UINT_MAX ? 23 : 0;
      },
      "cut under a writer's view");
  expect_plain_results(*db, file, queries, "after the second cut");
  expect_plain_results_in_fresh_process(file, queries, "after the second cut");
}

// Records changed under a running process after it found them sound: every index is checked where it is
// used, and a copy found wrong is loaded again.
TEST_F(SemanticTest, RecordsDamagedUnderARunningProcessAreNeverFollowed) {
  std::mt19937 rng(28);
  const auto pool = vector_pool(rng, 8);
  for (int f = 0; f < 6; ++f) store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", {pool[size_t(f)], pool[size_t(f + 1)]});
  // One row kept aside (not of the embedder's width).
  raw_exec(file, "UPDATE chunks SET embedding = substr(embedding, 1, 40) WHERE id = 3");
  ASSERT_TRUE(db->set_setting("vault_root", "/v"));
  const std::vector<std::vector<float>> queries = {pool[0], pool[4]};
  expect_plain_results(*db, file, queries, "loaded");

  auto put = [&](VectorStore::Segment segment, uint64_t at, const auto& value) {
    const Header h = header_of(file);
    ASSERT_TRUE(h.size) << "no usable copy to damage";
    poke(file, h.offset[segment] + at, &value, sizeof value);
  };
  using Row = Matrix::Row;
  using Slot = Matrix::Slot;
  const uint64_t row = 2 * sizeof(Row), aside_row = 2 * sizeof(Row), slot = 1 * sizeof(Slot);  // chunk 3 is row 2
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"a row's slot far past the slots", [&] { put(VectorStore::kRows, row + offsetof(Row, slot), uint32_t(0x7fffffff)); }},
      {"a path's offset past the texts", [&] { put(VectorStore::kSlots, slot + offsetof(Slot, path_at), uint64_t(1) << 40); }},
      {"a path's length past the texts", [&] { put(VectorStore::kSlots, slot + offsetof(Slot, path_len), uint32_t(0x7fffffff)); }},
      {"a file id's length past the texts", [&] { put(VectorStore::kSlots, offsetof(Slot, id_len), uint32_t(0x7fffffff)); }},
      {"a row's values past the aside area", [&] {
         put(VectorStore::kRows, aside_row + offsetof(Row, aside_at), uint64_t(1) << 40);
         put(VectorStore::kRows, aside_row + offsetof(Row, aside_len), uint32_t(384));
       }},
      {"a row's column beyond the columns", [&] {
         put(VectorStore::kRows, row + offsetof(Row, fault_col), uint8_t(200));
         uint64_t faulty = 1;
         poke(file, offsetof(Header, faulty), &faulty, sizeof faulty);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Searched under other roots before: the next search reads every path again.
    ASSERT_TRUE(db->set_watch_roots({"/w"}));
    expect_plain_results(*db, file, queries, std::string(c.name) + ", before");
    ASSERT_TRUE(db->set_watch_roots({}));
    c.damage();
    expect_plain_results(*db, file, queries, c.name);
  }
}

// A header that counts 500 rows fewer than the copy holds is caught where the copy is checked against the
// database: by a fresh process that attaches, and by a running one at its next catch-up.
TEST_F(SemanticTest, ACopyThatLostRowsFromItsCountIsLoadedAgain) {
  std::mt19937 rng(29);
  const auto pool = vector_pool(rng, 8);
  for (int f = 0; f < 10; ++f) {
    std::vector<std::vector<float>> vectors;
    for (int c = 0; c < 100; ++c) vectors.push_back(pool[size_t(f * 3 + c) % pool.size()]);
    store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", vectors);
  }
  // The best rows of these queries lie among the last 500.
  store("last", "/v/last.md", {pool[2], pool[5]});
  const std::vector<std::vector<float>> queries = {pool[2], pool[5]};
  expect_plain_results(*db, file, queries, "loaded");
  auto lower_count = [&] {
    uint64_t rows = header_of(file).rows;
    ASSERT_GT(rows, 500u);
    rows -= 500;
    poke(file, offsetof(Header, rows), &rows, sizeof rows);
  };
  lower_count();
  expect_plain_results_in_fresh_process(file, queries, "a fresh process");

  lower_count();
  store("more", "/v/more.md", {pool[0]});  // through another handle: this one catches up
  auto other = db::Database::open(file, testsupport::db_options()).value();
  expect_plain_results(*other, file, queries, "at the catch-up");
}

// Two homes with a shared past (one copied from the other, then both written): the one's database written
// over the other's in place, where the file's identity stays, is not caught up from the wrong history.
TEST(SemanticSearchCopy, ADatabaseWrittenInPlaceOverADivergedCopyIsLoadedAgain) {
  TempDir dir;
  const fs::path a = dir / "a" / "v.db", b = dir / "b" / "v.db";
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  std::mt19937 rng(30);
  const auto pool = vector_pool(rng, 6);
  const std::vector<std::vector<float>> queries = {pool[0], pool[3], pool[5]};
  {
    auto da = db::Database::open(a, testsupport::db_options()).value();
    ASSERT_TRUE(da->set_setting("vault_root", "/v"));
    put(*da, "x", {pool[0], pool[1]});
    put(*da, "y", {pool[2], pool[3]});
    expect_plain_results(*da, a, queries, "the first home");
  }
  // The home copied whole, its vector file with it.
  fs::copy_file(a, b);
  fs::copy_file(db::detail::vector_file_for(a), db::detail::vector_file_for(b));
  {
    // The same steps on both, their logs and ids go as far; in the second the file moves out of the vault
    // folder, so that no hit the copy gives there names a row the first home changed.
    auto da = db::Database::open(a, testsupport::db_options()).value();
    put(*da, "x", {pool[4], pool[5]}, "/v/x2.md");
    expect_plain_results(*da, a, queries, "the first home, changed");
    auto db_b = db::Database::open(b, testsupport::db_options()).value();
    put(*db_b, "x", {pool[1], pool[0]}, "/w/x.md");
    expect_plain_results(*db_b, b, queries, "the second home, changed");
  }
  {
    // The first home's database written over the second's, in place.
    std::ifstream in(a, std::ios::binary);
    std::ofstream out(b, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << in.rdbuf();
  }
  expect_plain_results_in_fresh_process(b, queries, "over the second home's file");
  auto opened = db::Database::open(b, testsupport::db_options()).value();
  expect_plain_results(*opened, b, queries, "over the second home's file, this process");
}

// A process that went to a copy of its own (the shared file was held past the bound) maps the shared file
// again at a later search, once it can have it.
TEST_F(SemanticTest, AProcessThatKeptItsOwnCopyTakesTheSharedFileAgain) {
  std::mt19937 rng(31);
  const auto pool = vector_pool(rng, 4);
  store("a", "/v/a.md", {pool[0], pool[1], pool[2]});
  expect_plain_results(*db, file, {pool[0]}, "loaded");
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  {
    Matrix matrix(db::detail::vector_file_for(file));
    matrix.set_lock_wait(std::chrono::milliseconds(20));
    auto held = VectorStore::open_shared(db::detail::vector_file_for(file), Matrix::kFormat);
    ASSERT_TRUE(held && held->lock(true, std::chrono::minutes(1)));
    auto search = [&](const std::string& step) {
      auto stamp = db::detail::change_stamp(conn);
      ASSERT_TRUE(stamp);
      db::detail::MatrixRead read;
      ASSERT_TRUE(matrix.begin_read(conn, *stamp, read)) << step;
      auto scanned = matrix.scan(pool[0], {}, 5);
      ASSERT_TRUE(scanned) << step;
      EXPECT_EQ(scanned->total, 3u) << step;
    };
    search("while the file is held");
    EXPECT_FALSE(matrix.shares_file());
    matrix.set_shared_retry(std::chrono::milliseconds(0));
    search("still held: its own copy answers");
    EXPECT_FALSE(matrix.shares_file());
    held->unlock();
    search("let go");
    EXPECT_TRUE(matrix.shares_file());
  }
  sqlite3_close(conn);
}
