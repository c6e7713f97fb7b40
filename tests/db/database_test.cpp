#include "db/database.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "util/folder_walk.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

TEST(DatabaseOpen, CreatesParentsAndSchema) {
  TempDir dir;
  auto db = db::Database::open(dir / "a" / "b" / "v.db", testsupport::db_options());
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "v.db"));
  ASSERT_TRUE(db.value()->set_setting("k", "v").ok());
  EXPECT_TRUE(db::Database::open(dir / "a" / "b" / "v.db", testsupport::db_options()).ok());  // twice in a row changes nothing
}

TEST(DatabaseOpen, NotADatabaseFailsWithEngineText) {
  TempDir dir;
  write_file(dir / "x.db", std::string(4096, 'z'));
  auto db = db::Database::open(dir / "x.db", testsupport::db_options());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "file is not a database");
  EXPECT_EQ(db.error_kind(), util::ErrorKind::damaged);
}

TEST(DatabaseOpen, MigratesCreatedAtFromUpdatedAt) {
  TempDir dir;
  {
    sqlite3* c = nullptr;
    sqlite3_open((dir / "old.db").c_str(), &c);
    sqlite3_exec(c,
                 "CREATE TABLE files (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, mime TEXT,"
                 " size_bytes INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending', error_message TEXT,"
                 " chunk_count INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL);"
                 "INSERT INTO files(id, path, name, updated_at) VALUES('f', '/v/a.md', 'a.md', 77);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(c);
  }
  auto db = db::Database::open(dir / "old.db", testsupport::db_options());
  ASSERT_TRUE(db.ok()) << db.error();
  auto f = db.value()->get_file("f");
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_TRUE(f.value());
  EXPECT_EQ(f.value()->created_at, 77);
}

TEST(Settings, UpsertAndMissing) {
  TempDir dir;
  auto db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
  EXPECT_EQ(db->get_setting("nope").value(), std::nullopt);
  ASSERT_TRUE(db->set_setting("k", "1").ok());
  ASSERT_TRUE(db->set_setting("k", "2").ok());
  EXPECT_EQ(db->get_setting("k").value(), std::optional<std::string>("2"));
}

TEST(Settings, WatchRootsParsing) {
  TempDir dir;
  auto db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
  struct Case {
    const char* stored;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {"not json", {}},
      {"{\"a\":1}", {}},
      {"[\"/w\",1]", {}},
      {"[\"\",\"/w\"]", {"/w"}},
      {"[\"/a\",\"/b\"]", {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->set_setting("watch_roots", c.stored).ok());
    EXPECT_EQ(db->watch_roots(), c.expected) << c.stored;
  }
  ASSERT_TRUE(db->set_watch_roots({}).ok());
  EXPECT_EQ(db->get_setting("watch_roots").value(), std::optional<std::string>("[]"));
  ASSERT_TRUE(db->set_watch_roots({"/a b", "/c\"d"}).ok());
  EXPECT_EQ(db->get_setting("watch_roots").value(), std::optional<std::string>("[\"/a b\",\"/c\\\"d\"]"));
  ASSERT_TRUE(db->set_watch_roots({fs::path("/bad\xFF")}).ok());
  EXPECT_EQ(db->get_setting("watch_roots").value(), std::optional<std::string>("[\"/bad\xEF\xBF\xBD\"]"));
}

TEST(DatabaseConcurrency, TwoHandlesWriteWithoutLocking) {
  TempDir dir;
  auto a = db::Database::open(dir / "v.db", testsupport::db_options()).value();
  auto b = db::Database::open(dir / "v.db", testsupport::db_options()).value();
  auto writer = [](db::DatabasePtr db, const std::string& prefix, std::string* failure) {
    for (int i = 0; i < 200; ++i) {
      auto st = db->set_setting(prefix + std::to_string(i), "v");
      if (!st.ok()) {
        *failure = st.error();
        return;
      }
    }
  };
  std::string fa, fb;
  std::thread ta(writer, a, "a", &fa), tb(writer, b, "b", &fb);
  ta.join();
  tb.join();
  EXPECT_EQ(fa, "");
  EXPECT_EQ(fb, "");
  EXPECT_EQ(a->get_setting("b199").value(), std::optional<std::string>("v"));
}

TEST(DatabaseLock, PoisonedAfterAFailureInside) {
  TempDir dir;
  auto db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
  try {
    db::Database::Lock lock(*db);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto r = db->get_setting("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

namespace {

// A second connection to the file, outside the handle.
struct RawConn {
  explicit RawConn(const fs::path& file) { sqlite3_open(file.c_str(), &conn); }
  ~RawConn() { sqlite3_close(conn); }
  bool exec(const std::string& sql) { return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  int64_t integer(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  sqlite3* conn = nullptr;
};

// Opens on a thread of its own, so that the test can see whether the open waits for another writer (a
// busy time-out longer than any test would have it wait for the lock).
struct OpenBeside {
  OpenBeside(fs::path file, db::OpenOptions options)
      : thread([this, file = std::move(file), options] {
          auto r = db::Database::open(file, testsupport::db_options(options));
          std::lock_guard lock(mutex);
          opened = std::move(r);
        }) {}
  bool done() {
    std::lock_guard lock(mutex);
    return opened.has_value();
  }
  std::mutex mutex;
  std::optional<util::Result<db::DatabasePtr>> opened;
  std::jthread thread;
};

const db::OpenOptions kPatient{.busy_timeout = std::chrono::minutes(10)};

}  // namespace

// The schema is brought up to date once and recorded: a later open of the database makes no write at all,
// so it neither changes the file nor waits for another connection that holds the write lock.
TEST(DatabaseOpen, AnUpToDateDatabaseOpensWithoutWritingOrWaiting) {
  TempDir dir;
  const fs::path file = dir / "v.db";
  ASSERT_TRUE(db::Database::open(file, testsupport::db_options()).ok());
  RawConn other(file);
  // A row whose creation time the backfill would write again on every open.
  ASSERT_TRUE(other.exec("INSERT INTO files(id, path, name, updated_at, created_at) VALUES('f', '/v/a.md', 'a.md', 0, 0)"));
  const int64_t version = other.integer("PRAGMA data_version");
  ASSERT_TRUE(db::Database::open(file, testsupport::db_options()).ok());
  EXPECT_EQ(other.integer("PRAGMA data_version"), version) << "the open wrote to the database";

  RawConn writer(file);
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer.exec("INSERT INTO settings(key, value) VALUES('held', '1')"));
  for (bool reader : {false, true}) {
    db::OpenOptions options = kPatient;
    options.reader = reader;
    OpenBeside open(file, options);
    const bool done = testsupport::wait_until([&] { return open.done(); });
    if (!done) {
      ASSERT_TRUE(writer.exec("COMMIT"));  // lets a waiting open end before the test does
    }
    ASSERT_TRUE(done) << "the open waited for the writer (reader " << reader << ")";
    ASSERT_TRUE(open.opened->ok()) << open.opened->error();
    EXPECT_EQ((**open.opened)->get_file("f").value()->path, "/v/a.md");
  }
  ASSERT_TRUE(writer.exec("COMMIT"));
}

// A reader (an MCP client) never waits at open: a database that still needs its schema brought up to date
// while another connection writes is served as it is, and the next open that can write brings it up to date.
TEST(DatabaseOpen, AReaderServesAnOlderDatabaseWhileAnotherConnectionWrites) {
  TempDir dir;
  const fs::path file = dir / "old.db";
  ASSERT_TRUE(db::Database::open(file, testsupport::db_options()).ok());
  RawConn other(file);
  ASSERT_TRUE(other.exec("DROP TABLE note_sources; PRAGMA user_version = 0;"
                         "INSERT INTO files(id, path, name, updated_at) VALUES('f', '/v/a.md', 'a.md', 5)"));
  RawConn writer(file);
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer.exec("INSERT INTO settings(key, value) VALUES('held', '1')"));
  db::OpenOptions options = kPatient;
  options.reader = true;
  {
    OpenBeside open(file, options);
    const bool done = testsupport::wait_until([&] { return open.done(); });
    if (!done) {
      ASSERT_TRUE(writer.exec("COMMIT"));
    }
    ASSERT_TRUE(done) << "the reader waited for the writer";
    ASSERT_TRUE(open.opened->ok()) << open.opened->error();
    auto listed = (**open.opened)->list_files();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    // What the missing table serves fails as an answer, not as a process that never answers.
    EXPECT_FALSE((**open.opened)->note_source("/v/a.pdf").ok());
  }
  ASSERT_TRUE(writer.exec("COMMIT"));
  EXPECT_EQ(other.integer("SELECT count(*) FROM sqlite_master WHERE name = 'note_sources'"), 0);
  auto writing = db::Database::open(file, testsupport::db_options());
  ASSERT_TRUE(writing.ok()) << writing.error();
  EXPECT_TRUE((*writing)->note_source("/v/a.pdf").ok());
  EXPECT_GT(other.integer("PRAGMA user_version"), 0);
}

// A statement that meets another connection's write lock past the busy time-out fails with the engine's
// words and the kind callers retry on.
TEST(DatabaseOpen, ABusyDatabaseIsAnErrorOfKindBusy) {
  TempDir dir;
  const fs::path file = dir / "v.db";
  auto db = db::Database::open(file, testsupport::db_options(db::OpenOptions{.busy_timeout = std::chrono::milliseconds(0)}));
  ASSERT_TRUE(db.ok()) << db.error();
  RawConn writer(file);
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  auto st = (*db)->set_setting("k", "v");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "database is locked");
  EXPECT_EQ(st.error_kind(), util::ErrorKind::busy);
  ASSERT_TRUE(writer.exec("COMMIT"));
  EXPECT_TRUE((*db)->set_setting("k", "v").ok());
}

// A database that a newer version wrote (a higher recorded schema, its keyword index laid out otherwise) is
// read as it is and never changed: no step of this version runs on it, and every write fails in plain words.
TEST(DatabaseOpen, ANewerVersionsDatabaseIsReadNeverWritten) {
  TempDir dir;
  const fs::path file = dir / "v.db";
  ASSERT_TRUE(db::Database::open(file, testsupport::db_options()).ok());
  RawConn other(file);
  ASSERT_TRUE(other.exec("INSERT INTO files(id, path, name, updated_at, created_at) VALUES('f', '/v/a.md', 'a.md', 0, 0);"
                         "INSERT INTO chunks(file_id, chunk_index, content) VALUES('f', 0, 'harbour lights');"
                         "DROP TRIGGER chunks_fts_insert; PRAGMA user_version = 1000;"));
  const int64_t version = other.integer("PRAGMA data_version");
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "reader" : "writer");
    auto db = db::Database::open(file, testsupport::db_options(db::OpenOptions{.reader = reader}));
    ASSERT_TRUE(db.ok()) << db.error();
    auto listed = (*db)->list_files();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ((*db)->keyword_search("harbour", 5).value().size(), 1u);
    for (const util::Status& write : {(*db)->set_setting("k", "v"), (*db)->mark_file_error("f", "x"),
                                      (*db)->replace_chunks("f", {{"tide", 0, std::nullopt, ""}})}) {
      ASSERT_FALSE(write.ok());
      EXPECT_EQ(write.error_kind(), util::ErrorKind::refused);
      EXPECT_NE(write.error().find("newer version"), std::string::npos) << write.error();
    }
  }
  EXPECT_EQ(other.integer("PRAGMA data_version"), version) << "the newer database was written";
  EXPECT_EQ(other.integer("PRAGMA user_version"), 1000);
  EXPECT_EQ(other.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 'chunks_fts_%' AND type = 'trigger'"), 2);
  EXPECT_EQ(other.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 'chunks_fts_next%'"), 0);
}

// The root settings are read once while nothing changes, yet a change by this handle or by another
// connection (another process) is seen by the very next question.
TEST(Settings, RootsAreReadAgainOnlyAfterAChange) {
  TempDir dir;
  const fs::path file = dir / "v.db";
  auto db = db::Database::open(file).value();
  fs::create_directories(dir / "vault");
  fs::create_directories(dir / "watch");
  fs::create_directories(dir / "other");
  ASSERT_TRUE(db->set_vault_root((dir / "vault").string()).ok());
  EXPECT_EQ(db->indexed_roots(), std::vector<fs::path>{dir / "vault"});
  const auto set = db->root_set();
  EXPECT_EQ(db->root_set(), set) << "nothing changed: the resolved roots are kept";

  ASSERT_TRUE(db->set_watch_roots({dir / "watch"}).ok());
  EXPECT_EQ(db->indexed_roots(), (std::vector<fs::path>{dir / "vault", dir / "watch"}));
  EXPECT_EQ(db->root_set()->given(), (std::vector<fs::path>{dir / "vault", dir / "watch"}));

  RawConn other(file);
  const std::string moved = "UPDATE settings SET value = '" + (dir / "other").string() + "' WHERE key = 'vault_root'";
  ASSERT_TRUE(other.exec(moved));
  EXPECT_EQ(db->vault_root(), std::optional<std::string>((dir / "other").string()));
  EXPECT_EQ(db->root_set()->given(), (std::vector<fs::path>{dir / "other", dir / "watch"}));
  EXPECT_TRUE(db->is_under_watch_root(dir / "watch" / "a.png"));
  ASSERT_TRUE(other.exec("DELETE FROM settings WHERE key = 'watch_roots'"));
  EXPECT_FALSE(db->is_under_watch_root(dir / "watch" / "a.png"));
  EXPECT_EQ(db->root_set()->given(), std::vector<fs::path>{dir / "other"});
}
