/*
 * Checks where account data lives on disk, how a free file name is picked and how an old shared
 * database moves to the first account that opens one. Tests that depend on the home folder point
 * HOME elsewhere through ScopedEnv, and those that write files do so in a temporary folder. The
 * migration test rebuilds the files a crashed process would leave, because a clean close would
 * hide the case it is about.
 */
#include "account/home.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

TEST(Home, FolderLayoutFollowsHome) {
  ScopedEnv home("HOME", "/Users/ann");
  EXPECT_EQ(account::lirvex_home(), fs::path("/Users/ann/.lirvex"));
  EXPECT_EQ(account::meta_db_path(), fs::path("/Users/ann/.lirvex/meta.db"));
  // Letters, digits, "-" and "_" stay and the dot becomes "_". The two bytes C3 A9 are one
  // character and give one "_", not two.
  EXPECT_EQ(account::user_dir("A-1.b_\xC3\xA9"), fs::path("/Users/ann/.lirvex/users/A-1_b__"));
}

TEST(Home, FallsBackToUserProfileThenRelative) {
  {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(account::lirvex_home(), fs::path("/p/.lirvex"));
  }
  ScopedEnv home("HOME", nullptr);
  ScopedEnv profile("USERPROFILE", nullptr);
  EXPECT_EQ(account::lirvex_home(), fs::path(".lirvex"));
  // An empty HOME has to count as unset, or the path would not be the relative one.
  ScopedEnv empty("HOME", "");
  EXPECT_EQ(account::lirvex_home(), fs::path(".lirvex"));
}

TEST(UniqueDestPath, PicksFirstFreeName) {
  TempDir dir;
  struct Case {
    std::vector<std::string> taken;
    std::string name;
    std::string expected;
  };
  // The number goes before the last extension only, hence "archive.tar-1.gz". The leading dot of
  // ".hidden" starts no extension, so there the number goes at the end.
  const Case cases[] = {
      {{}, "notes.md", "notes.md"},
      {{"notes.md", "notes-1.md"}, "notes.md", "notes-2.md"},
      {{"report"}, "report", "report-1"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
      {{".hidden"}, ".hidden", ".hidden-1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = dir / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& t : c.taken) write_file(folder / t, "x");
    EXPECT_EQ(account::unique_dest_path(folder, c.name), folder / c.expected) << c.name;
  }
}

TEST(UniqueDestPath, DanglingLinkIsNotFree) {
  TempDir dir;
  // A check that follows links would find no target and call the name free; the link itself must
  // count as taken.
  fs::create_symlink(dir / "nowhere", dir / "a.md");
  EXPECT_EQ(account::unique_dest_path(dir.path(), "a.md"), dir / "a-1.md");
}

TEST(UniqueDestPath, FallsBackToUuidWithoutExtension) {
  TempDir dir;
  write_file(dir / "notes.md", "");
  // Takes every numbered name from 1 to 9999, so that only the fallback is left.
  for (int i = 1; i <= 9999; ++i) std::ofstream(dir / ("notes-" + std::to_string(i) + ".md"));
  const std::string name = account::unique_dest_path(dir.path(), "notes.md").filename().string();
  // A hyphenated UUID has 36 characters; the exact length also shows that ".md" was not added.
  ASSERT_EQ(name.size(), std::string("notes-").size() + 36) << name;
  EXPECT_EQ(name.rfind("notes-", 0), 0u);
  // 6 skips "notes-". In the UUID the version digit follows 8 digits, a hyphen, 4 digits and a
  // hyphen, so it is at index 14.
  EXPECT_EQ(name[6 + 14], '4');
}

namespace {

// Writes a row through a WAL connection that is left open, as a crashed process would leave it.
sqlite3* legacy_with_uncheckpointed_row(const fs::path& path) {
  // Creates the file and its tables. It closes on return, but conn is still open then, so SQLite
  // does not fold the WAL into the main file as it does when the last connection closes.
  auto db = db::Database::open(path, testsupport::db_options());
  EXPECT_TRUE(db.ok());
  sqlite3* conn = nullptr;
  sqlite3_open(path.c_str(), &conn);
  // Without automatic checkpoints the row stays in the "-wal" file.
  sqlite3_exec(conn, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  sqlite3_exec(conn, "INSERT INTO settings(key, value) VALUES('old', 'data')", nullptr, nullptr, nullptr);
  return conn;
}

}  // namespace

TEST(OpenUserDatabase, MovesLegacyDatabaseOnceWithItsWal) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const fs::path legacy = account::lirvex_home() / "lirvex.db";
  sqlite3* writer = legacy_with_uncheckpointed_row(legacy);
  ASSERT_TRUE(fs::exists(legacy.native() + "-wal"));
  // Copy the files as they are on disk while the writer still holds them (the crash image).
  fs::path image = dir / "image";
  fs::create_directories(image);
  for (const char* s : {"", "-wal"}) fs::copy_file(legacy.native() + s, image / (std::string("lirvex.db") + s));
  // This close moves the row into the main file, which is why the image was taken before and is
  // put back below. The "-shm" file is not restored, as SQLite rebuilds it from the WAL.
  sqlite3_close(writer);
  fs::remove(legacy.native() + "-wal");
  fs::remove(legacy.native() + "-shm");
  for (const char* s : {"", "-wal"})
    fs::copy_file(image / (std::string("lirvex.db") + s), legacy.native() + s, fs::copy_options::overwrite_existing);

  auto first = account::open_user_database("user-1", testsupport::db_options());
  ASSERT_TRUE(first.ok()) << first.error();
  // The restored main file lacks the row, so finding it proves that the WAL was carried over too.
  auto old = first.value()->get_setting("old");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old.value(), std::optional<std::string>("data"));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(legacy.native() + "-wal"));

  auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta.value()->get_setting("legacy_db_migrated_to").value(), std::optional<std::string>("user-1"));

  auto second = account::open_user_database("user-2", testsupport::db_options());
  ASSERT_TRUE(second.ok());
  // The legacy data went to user-1, so the second account must start without it.
  EXPECT_EQ(second.value()->get_setting("old").value(), std::nullopt);
}

TEST(OpenUserDatabase, ExistingAccountNeverTouchesLegacy) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  // The account's database has to exist before the legacy file is made; the later open then has
  // nothing to migrate.
  ASSERT_TRUE(account::open_user_database("u", testsupport::db_options()).ok());
  const fs::path legacy = account::lirvex_home() / "lirvex.db";
  ASSERT_TRUE(db::Database::open(legacy, testsupport::db_options()).ok());
  ASSERT_TRUE(account::open_user_database("u", testsupport::db_options()).ok());
  EXPECT_TRUE(fs::exists(legacy));
}

TEST(Home, IsInsideHome) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_TRUE(account::is_inside_home(dir / ".lirvex" / "meta.db"));
  EXPECT_TRUE(account::is_inside_home(dir / ".lirvex"));
  EXPECT_FALSE(account::is_inside_home(dir / "notes"));
  // Shares its first characters with ".lirvex", so a plain text prefix check would wrongly accept
  // it.
  EXPECT_FALSE(account::is_inside_home(dir / ".lirvexx"));
}
