#include "db/database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

TEST(DatabaseOpen, CreatesParentsAndSchema) {
  TempDir dir;
  auto db = db::Database::open(dir / "a" / "b" / "v.db");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "v.db"));
  ASSERT_TRUE(db.value()->set_setting("k", "v").ok());
  EXPECT_TRUE(db::Database::open(dir / "a" / "b" / "v.db").ok());  // twice in a row changes nothing
}

TEST(DatabaseOpen, NotADatabaseFailsWithEngineText) {
  TempDir dir;
  write_file(dir / "x.db", std::string(4096, 'z'));
  auto db = db::Database::open(dir / "x.db");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "file is not a database");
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
  auto db = db::Database::open(dir / "old.db");
  ASSERT_TRUE(db.ok()) << db.error();
  auto f = db.value()->get_file("f");
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_TRUE(f.value());
  EXPECT_EQ(f.value()->created_at, 77);
}

TEST(Settings, UpsertAndMissing) {
  TempDir dir;
  auto db = db::Database::open(dir / "v.db").value();
  EXPECT_EQ(db->get_setting("nope").value(), std::nullopt);
  ASSERT_TRUE(db->set_setting("k", "1").ok());
  ASSERT_TRUE(db->set_setting("k", "2").ok());
  EXPECT_EQ(db->get_setting("k").value(), std::optional<std::string>("2"));
}

TEST(Settings, WatchRootsParsing) {
  TempDir dir;
  auto db = db::Database::open(dir / "v.db").value();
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
  auto a = db::Database::open(dir / "v.db").value();
  auto b = db::Database::open(dir / "v.db").value();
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
  auto db = db::Database::open(dir / "v.db").value();
  try {
    db::Database::Lock lock(*db);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto r = db->get_setting("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}
