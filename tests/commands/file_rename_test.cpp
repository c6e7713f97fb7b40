// A vault file renamed on disk, its row following.
#include "commands/file_rename.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

db::VaultFile row(const std::string& id, const std::string& path) {
  db::VaultFile f;
  f.id = id;
  f.path = path;
  f.name = fs::path(path).filename().string();
  f.status = db::FileStatus::Indexed;
  f.updated_at = 10;
  return f;
}

// The folder is declared before the database that lives in it. Members are destroyed in reverse
// order, so the database handle is released before the folder goes.
class FileRenameTest : public ::testing::Test {
 protected:
  TempDir dir;
  db::DatabasePtr db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
};

}  // namespace

TEST(RewriteMarkdownTitle, Cases) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A first line that is a level-one heading is replaced, and the text is then written back with
  // plain newlines and a closing one: "# Old\r\nBody" gives "# New\nBody\n". Anything else is kept
  // as it was below a new heading, so "Body" gains no closing newline. "## Sub" and "#Tag" do not
  // count as titles, while white space before the "#" is allowed.
  const Case cases[] = {
      {"", "# New\n"},
      {"# Old\r\nBody", "# New\nBody\n"},
      {"Body", "# New\nBody"},
      {"  # Old", "# New\n"},
      {"## Sub\nx", "# New\n## Sub\nx"},
      {"#Tag\n", "# New\n#Tag\n"},
      {"\u3000# Old\nx", "# New\nx\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::rewrite_markdown_title(c.text, "New"), c.expected) << c.text;
}

// The name on disk and the title in the text are derived separately. "Plan_v-2" stays as it is in
// the file name but becomes "Plan v 2" in the heading. Files that are not Markdown keep their
// content byte for byte.
TEST_F(FileRenameTest, RenameCleansNameAndRewritesTitle) {
  struct Case {
    const char* file;
    const char* content;
    const char* requested;
    const char* expected_name;
    const char* expected_content;
  };
  // In the first row the outer spaces, the colon and the question mark go, and the old extension
  // is added: "my notes.md". Of "a/b" the last part is used, so a name cannot move the file to
  // another folder. A request that already ends in the extension does not get a second one.
  const Case cases[] = {
      {"n1.md", "# Old\nBody\n", "  my: notes?  ", "my notes.md", "# my notes\nBody\n"},
      {"n2.md", "Body", "a/b", "b.md", "# b\nBody"},
      {"n3.md", "# T\n", "Plan_v-2", "Plan_v-2.md", "# Plan v 2\n"},
      {"n4.MD", "# T\n", "Same.MD", "Same.MD", "# Same.MD\n"},
      {"config.json", "{\"a\":1}", "settings", "settings.json", "{\"a\":1}"},
      {"code.py", "print(1)", "tool.py", "tool.py", "print(1)"},
      // Unicode white space (ideographic, no-break, em space) trims and folds like ASCII spaces.
      {"n5.md", "# T\n", "\u3000Big\u00A0\u00A0plan\u2003", "Big plan.md", "# Big plan\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own folder, r0, r1 and so on, so no result can get a collision suffix from
    // an earlier one. The counter moves on at the id below, after the folder has used it.
    fs::path folder = dir / ("r" + std::to_string(n));
    write_file(folder / c.file, c.content);
    std::string id = "id" + std::to_string(n++);
    ASSERT_TRUE(db->upsert_file(row(id, (folder / c.file).string())).ok());
    auto renamed = commands::rename_file(*db, id, c.requested);
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(renamed.value().name, c.expected_name) << c.requested;
    EXPECT_EQ(renamed.value().path, (folder / c.expected_name).string());
    EXPECT_EQ(read_file(folder / c.expected_name), c.expected_content) << c.requested;
  }
}

TEST_F(FileRenameTest, RenameCollisionsAndFailures) {
  write_file(dir / "v" / "a.md", "# A\n");
  write_file(dir / "v" / "b.md", "# B\n");
  ASSERT_TRUE(db->upsert_file(row("a", (dir / "v" / "a.md").string())).ok());
  // Asking for the current name succeeds and changes nothing: the heading stays "# A", where a
  // rewrite would have made it "# a".
  auto same = commands::rename_file(*db, "a", "a.md");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value().path, (dir / "v" / "a.md").string());
  EXPECT_EQ(read_file(dir / "v" / "a.md"), "# A\n");

  // A taken name gets a number and the file that holds it is left alone.
  auto taken = commands::rename_file(*db, "a", "b");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value().name, "b-1.md");
  EXPECT_EQ(read_file(dir / "v" / "b.md"), "# B\n");

  EXPECT_EQ(commands::rename_file(*db, "nobody", "x").error(), "File not found");
  EXPECT_EQ(commands::rename_file(*db, "a", "   ").error(), "Name cannot be empty");
  // This name is not blank as typed; it is empty once the forbidden characters and spaces are
  // removed, so the check has to come after cleaning.
  EXPECT_EQ(commands::rename_file(*db, "a", " ?*: ").error(), "Name cannot be empty");
  // The row points to b-1.md since the rename above, so that is the file to remove. The failed
  // rename must leave the row on that name.
  fs::remove(dir / "v" / "b-1.md");
  EXPECT_EQ(commands::rename_file(*db, "a", "c").error(), "File is missing on disk");
  EXPECT_EQ(db->get_file("a").value()->name, "b-1.md");
}

// When the row cannot take the new path, the file goes back to its old name and text, so row and disk agree.
TEST_F(FileRenameTest, ARenameTheDatabaseRefusesLeavesTheFileWhereTheRowSaysItIs) {
  write_file(dir / "v" / "a.md", "# A\nBody\n");
  ASSERT_TRUE(db->upsert_file(row("a", (dir / "v" / "a.md").string())).ok());
  // The trigger goes in through a second connection. It is stored in the database file, so it
  // outlives this handle and also applies to the fixture's connection. It fires on updates that
  // set the path, which makes the row change fail while reads still work.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "v.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TRIGGER refuse BEFORE UPDATE OF path ON files BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  auto renamed = commands::rename_file(*db, "a", "b");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(db->get_file("a").value()->path, (dir / "v" / "a.md").string());
  EXPECT_EQ(read_file(dir / "v" / "a.md"), "# A\nBody\n");
  EXPECT_FALSE(fs::exists(dir / "v" / "b.md"));
}
