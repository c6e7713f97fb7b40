// Shared copies of the vectors that were forged, damaged, cut, copied or held by a process that stopped:
// every search still gives what the straightforward algorithm gives, in this process and in a fresh one.
#include "semantic_reference.h"
#include "support/text_embedder.h"

#include <fcntl.h>
#include <sys/file.h>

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

void expect_plain_results_in_fresh_process(const fs::path& file, const std::vector<std::vector<float>>& queries,
                                           const std::string& step) {
  testsupport::in_fresh_process([&] {
    auto fresh = db::Database::open(file, testsupport::db_options()).value();
    expect_plain_results(*fresh, file, queries, step + ", a fresh process");
  });
}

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
  auto put = [&](db::Database& d, const std::string& id, std::vector<std::vector<float>> vectors) {
    ASSERT_TRUE(d.upsert_file(file_row(id, "/v/" + id + ".md")));
    std::vector<db::ChunkRow> rows;
    for (size_t i = 0; i < vectors.size(); ++i) rows.push_back({id + " " + std::to_string(i), int64_t(i), {}, embedding_bytes(vectors[i])});
    ASSERT_TRUE(d.replace_chunks(id, rows));
  };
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
TEST_F(SemanticTest, AFileCutUnderAScanFailsItAsDamagedAndTheNextSearchLoadsAgain) {
  std::mt19937 rng(24);
  const auto pool = vector_pool(rng, 4);
  for (int f = 0; f < 20; ++f) {
    std::vector<std::vector<float>> vectors;
    for (int c = 0; c < 100; ++c) vectors.push_back(pool[size_t(f + c) % pool.size()]);
    store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", vectors);
  }
  const std::vector<std::vector<float>> queries = {pool[1]};
  expect_plain_results(*db, file, queries, "loaded");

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
