// What companion notes were made from: one record per original, and older databases that gain the table.
#include "db/database.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using testsupport::TempDir;

namespace {

// Only the paths and the original's size vary; the rest is fixed so that the tests can compare it.
// The nanosecond times need 19 digits, more than a double holds exactly, so a detour through
// floating point would change them. The written_noise field is left unset.
db::NoteSource record(const std::string& original, const std::string& note, int64_t size) {
  return {original, size, 1'700'000'000'123'456'789, note, 321, std::string(64, 'a'), "ocr,vision",
          1'700'000'001'000'000'007, 4242};
}

}  // namespace

// The original's path is the key: a second record for it replaces the first. The note's path
// serves as a way back to the original, and both lookups give an empty value, not an error, when
// nothing is found.
TEST(NoteSources, OneRecordPerOriginalFoundFromEitherSide) {
  TempDir dir;
  auto db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
  EXPECT_EQ(db->note_source("/w/a.png").value(), std::nullopt);
  ASSERT_TRUE(db->remember_note_source(record("/w/a.png", "/w/a.md", 10)));
  ASSERT_TRUE(db->remember_note_source(record("/w/a.png", "/w/a.png.md", 11)));  // replaces
  ASSERT_TRUE(db->remember_note_source(record("/w/b.png", "/w/b.md", 12)));

  auto a = db->note_source("/w/a.png").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->original_size, 11);
  EXPECT_EQ(a->original_mtime_ns, 1'700'000'000'123'456'789);
  EXPECT_EQ(a->note_path, "/w/a.png.md");
  EXPECT_EQ(a->note_size, 321);
  EXPECT_EQ(a->note_sha256, std::string(64, 'a'));
  EXPECT_EQ(a->made_with, "ocr,vision");
  EXPECT_EQ(a->original_ctime_ns, 1'700'000'001'000'000'007);
  EXPECT_EQ(a->original_inode, 4242);
  // Three records were written, but the two for a.png count as one.
  ASSERT_EQ(db->all_note_sources().value().size(), 2u);
  EXPECT_EQ(db->all_note_sources().value()[1].original_path, "/w/b.png");
  EXPECT_EQ(db->note_original("/w/a.png.md").value(), std::optional<std::string>("/w/a.png"));
  // The replaced record named this note. Its link back must go with it, or a.md would still be
  // taken for a companion of a.png.
  EXPECT_EQ(db->note_original("/w/a.md").value(), std::nullopt);

  // The lines a note was written with that hold no content: kept when given, absent in older records.
  EXPECT_EQ(a->written_noise, std::nullopt);
  db::NoteSource noisy = record("/w/c.png", "/w/c.md", 13);
  // Holds line breaks, which must come back unchanged.
  noisy.written_noise = "## File\n- Bytes: 13\n";
  ASSERT_TRUE(db->remember_note_source(noisy));
  EXPECT_EQ(db->note_source("/w/c.png").value()->written_noise, noisy.written_noise);
  ASSERT_TRUE(db->forget_note_source("/w/c.png"));

  // Forgetting is by original as well, and leaves the record of b.png alone.
  ASSERT_TRUE(db->forget_note_source("/w/a.png"));
  EXPECT_EQ(db->note_source("/w/a.png").value(), std::nullopt);
  EXPECT_TRUE(db->note_source("/w/b.png").value());
}

TEST(NoteSources, OlderDatabaseGainsTheTableAndKeepsItsRows) {
  TempDir dir;
  {
    // Builds the older database by hand through SQLite, because Database::open would create
    // today's tables. It has no table for note sources and no place for a stamp in `files`. The
    // block closes this connection before the database is opened below.
    sqlite3* c = nullptr;
    sqlite3_open((dir / "old.db").c_str(), &c);
    ASSERT_EQ(sqlite3_exec(c,
                           "CREATE TABLE files (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL,"
                           " mime TEXT, size_bytes INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending',"
                           " error_message TEXT, chunk_count INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL,"
                           " created_at INTEGER NOT NULL DEFAULT 0);"
                           "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO files(id, path, name, status, updated_at) VALUES('f', '/w/a.md', 'a.md',"
                           " 'indexed', 5);"
                           "INSERT INTO settings VALUES('watch_roots', '[\"/w\"]');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(c);
  }
  auto db = db::Database::open(dir / "old.db", testsupport::db_options());
  ASSERT_TRUE(db) << db.error();
  // An empty answer instead of an error shows that opening the old file added the table.
  EXPECT_EQ((*db)->note_source("/w/a.png").value(), std::nullopt);
  ASSERT_TRUE((*db)->remember_note_source(record("/w/a.png", "/w/a.md", 10)));
  EXPECT_TRUE((*db)->note_source("/w/a.png").value());
  auto f = (*db)->get_file("f");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->status, db::FileStatus::Indexed);
  // The older row has no stamp yet: it counts as not indexed from any file until it is indexed again.
  EXPECT_FALSE((*db)->is_indexed_as("/w/a.md", {""}).value());
  // The stamp is stored as one text and compared as a whole. The row's status decides which
  // question it answers: is_indexed_as for an indexed row, failed_as for one in error. That is why
  // failed_as says no below although the stamp matches.
  ASSERT_TRUE((*db)->set_indexed_stamp("f", "1:2:3:4:label"));
  EXPECT_TRUE((*db)->is_indexed_as("/w/a.md", {"1:2:3:4:label"}).value());
  EXPECT_FALSE((*db)->failed_as("/w/a.md", "1:2:3:4:label").value());
  // A row in error is told by the stamp of the attempt that failed, and counts as indexed from nothing.
  ASSERT_TRUE((*db)->mark_file_error("f", "damaged"));
  // The stamp is set after the status changed, and setting it must not turn the row back to
  // indexed: the checks below still see a failure.
  ASSERT_TRUE((*db)->set_indexed_stamp("f", "1:2:3:4:failed-with:"));
  EXPECT_TRUE((*db)->failed_as("/w/a.md", "1:2:3:4:failed-with:").value());
  // One differing number, 5 for 4, makes it another stamp, so the earlier failure does not count
  // for it.
  EXPECT_FALSE((*db)->failed_as("/w/a.md", "1:2:3:5:failed-with:").value());
  EXPECT_FALSE((*db)->is_indexed_as("/w/a.md", {"1:2:3:4:failed-with:"}).value());
  // A path without a row has not failed; the answer is false, not an error.
  EXPECT_FALSE((*db)->failed_as("/w/none.md", "1:2:3:4:failed-with:").value());
  // Opened again, the table and its record stay.
  db->reset();
  // The first handle was let go just above, so the record now comes from the file. Opening must
  // also cope with a database that already has the table, without emptying it.
  auto again = db::Database::open(dir / "old.db", testsupport::db_options());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->note_source("/w/a.png").value());
}
