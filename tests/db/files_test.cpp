/*
 * Tests how a vault database keeps its file rows and which of them count as inside the indexed
 * folders. Tests that store rows do so in a fresh database in a temporary folder, then read them
 * back by id, by path or as a list. That list depends both on the stored rows and on the roots in
 * the settings, so the tests change either one and look at listing, pruning and the JSON text
 * afterwards. One test adds a second connection to the same file, because changes made there must
 * show here too.
 */
#include "db/database.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The name is cut from the path, so "/v/sub/a.md" gives "a.md"; the path need not exist on disk. A
// `created` of 0 means not given, and the database then fills it in from `updated`.
db::VaultFile row(const std::string& id, const std::string& path, int64_t updated = 10, int64_t created = 0) {
  db::VaultFile f;
  f.id = id;
  f.path = path;
  f.name = fs::path(path).filename().string();
  f.status = db::FileStatus::Indexed;
  f.updated_at = updated;
  f.created_at = created;
  return f;
}

std::vector<std::string> ids(const std::vector<db::VaultFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.id);
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  // Must stay above `db`: members are built in this order and destroyed in reverse, so the folder
  // exists before the database opens in it and outlives the open handle.
  TempDir dir;
  db::DatabasePtr db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
};

}  // namespace

TEST(PathUnderVault, Cases) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // Whole path components count, not leading text: "/a/bc" starts with "/a/b" yet lies outside it.
  // A root is under itself, a trailing slash changes nothing, and an empty root takes in every
  // path.
  const Case cases[] = {
      {"/a/bc", "/a/b", false}, {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b/", true},
      {"/a/b/c", "/a/b", true}, {"/x", "", true},         {"relative/x", "relative", true},
      {"/a", "/a/b", false},    {"/a/b/../c", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(db::path_under_vault(c.path, c.root), c.under) << c.path << " " << c.root;
}

TEST(PathUnderVault, FollowsLinksWhenBothExist) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // As text, link/sub does not begin with real; it passes because the link is resolved. The
  // "other" path below does not exist and is still answered, with false.
  EXPECT_TRUE(db::path_under_vault((dir / "link" / "sub").string(), dir / "real"));
  EXPECT_FALSE(db::path_under_vault((dir / "other").string(), dir / "real"));
}

TEST_F(FilesTest, UpsertKeepsCreatedAt) {
  ASSERT_TRUE(db->upsert_file(row("f", "/v/a.md", 10, 0)).ok());
  EXPECT_EQ(db->get_file("f").value()->created_at, 10);
  // Carries 0 as its creation time again, so the stored 10 must survive while path and update time
  // are replaced. Taking the new update time here would give 20.
  auto updated = row("f", "/v/b.md", 20, 0);
  ASSERT_TRUE(db->upsert_file(updated).ok());
  auto got = db->get_file("f").value();
  EXPECT_EQ(got->created_at, 10);
  EXPECT_EQ(got->path, "/v/b.md");
  EXPECT_EQ(got->updated_at, 20);
  EXPECT_EQ(db->get_file_by_path("/v/b.md").value()->id, "f");
  // Only a matching id makes an upsert replace a row. Here "g" asks for the path that "f" already
  // holds, which is an error and not a takeover.
  EXPECT_FALSE(db->upsert_file(row("g", "/v/b.md")).ok());  // path is unique
}

TEST_F(FilesTest, JsonForm) {
  // The quotes in the path must come out escaped in both path and name. The whole text is
  // compared, so key order and the null for an unset error message are part of the form.
  auto f = row("f", "/v/a \"q\".md", 5, 3);
  f.mime = "text/markdown";
  EXPECT_EQ(db::to_json(f),
            "{\"id\":\"f\",\"path\":\"/v/a \\\"q\\\".md\",\"name\":\"a \\\"q\\\".md\",\"mime\":\"text/markdown\","
            "\"size_bytes\":0,\"status\":\"indexed\",\"error_message\":null,\"chunk_count\":0,\"updated_at\":5,"
            "\"created_at\":3}");
  EXPECT_EQ(db::to_json(std::vector<db::VaultFile>{}), "[]");
}

TEST_F(FilesTest, ListOrderAndRoots) {
  // The rows carry times 1, 5 and 3, so a list with the newest first reads new, out, old.
  ASSERT_TRUE(db->upsert_file(row("old", "/v/sub/a.md", 1, 1)).ok());
  ASSERT_TRUE(db->upsert_file(row("new", "/w/b.md", 5, 5)).ok());
  ASSERT_TRUE(db->upsert_file(row("out", "/elsewhere/c.md", 3, 3)).ok());
  // Nothing set: every row counts, nothing is pruned.
  EXPECT_EQ(ids(db->list_files().value()), (std::vector<std::string>{"new", "out", "old"}));
  // With no roots set, a prune that took this to mean that nothing is inside would empty the
  // table.
  EXPECT_EQ(db->prune_files_outside_indexed_roots().value(), 0u);

  ASSERT_TRUE(db->set_setting("vault_root", "/v").ok());
  // /v/sub already lies within the vault root /v, so the indexed roots come down to /v and /w. For
  // the same reason a file in /v/sub is not reported as under a watch root below.
  ASSERT_TRUE(db->set_watch_roots({"/v/sub", "/w"}).ok());
  EXPECT_EQ(db->indexed_roots(), (std::vector<fs::path>{"/v", "/w"}));
  EXPECT_EQ(ids(db->list_files().value()), (std::vector<std::string>{"new", "old"}));
  EXPECT_FALSE(db->is_under_watch_root("/v/sub/a.md"));
  EXPECT_TRUE(db->is_under_watch_root("/w/b.md"));
  // Only "out", in /elsewhere, lies under neither root. The prune removes the row itself, whereas
  // list_files had merely left it out.
  EXPECT_EQ(db->prune_files_outside_indexed_roots().value(), 1u);
  EXPECT_EQ(db->get_file("out").value(), std::nullopt);
}

TEST_F(FilesTest, DeleteAndPruneMissing) {
  write_file(dir / "v" / "here.md", "x");
  ASSERT_TRUE(db->upsert_file(row("here", (dir / "v" / "here.md").string())).ok());
  ASSERT_TRUE(db->upsert_file(row("gone", (dir / "v" / "gone.md").string())).ok());
  // Something exists at this path, but it is a folder and not a file, so its row goes together
  // with "gone": 2 pruned.
  fs::create_directories(dir / "v" / "folder.md");
  ASSERT_TRUE(db->upsert_file(row("folder", (dir / "v" / "folder.md").string())).ok());
  EXPECT_EQ(db->prune_missing_files().value(), 2u);
  EXPECT_EQ(ids(db->list_files().value()), (std::vector<std::string>{"here"}));
  // An unknown id is no error but a success without a value; a real delete hands back the path the
  // row had.
  EXPECT_EQ(db->delete_file("nobody").value(), std::nullopt);
  EXPECT_EQ(db->delete_file("here").value(), std::optional<std::string>((dir / "v" / "here.md").string()));
}

TEST_F(FilesTest, MarkError) {
  ASSERT_TRUE(db->upsert_file(row("f", "/v/a.md")).ok());
  ASSERT_TRUE(db->mark_file_error("f", "broken").ok());
  // Marking an id that has no row also succeeds.
  ASSERT_TRUE(db->mark_file_error("nobody", "x").ok());
  auto f = db->get_file("f").value();
  EXPECT_EQ(f->status, db::FileStatus::Error);
  EXPECT_EQ(f->error_message, std::optional<std::string>("broken"));
}

TEST_F(FilesTest, TheListAsJsonIsKeptUntilTheDatabaseChanges) {
  ASSERT_TRUE(db->upsert_file(row("a", "/v/a.md", 10)));
  ASSERT_TRUE(db->upsert_file(row("b", "/w/b.md", 20)));
  auto other = db::Database::open(dir / "v.db", testsupport::db_options()).value();  // as a second process has it
  // The steps run in order on the same two rows, and each builds on the one before. Once the vault
  // root is /v, "b" in /w drops out of the list although no file row changed, so the kept text
  // must also follow the settings.
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"first call", [] {}},
      {"a row added here", [&] { ASSERT_TRUE(db->upsert_file(row("c", "/v/c.md", 30))); }},
      {"a status changed by the other connection", [&] { ASSERT_TRUE(other->mark_file_error("a", "broken")); }},
      {"roots set by the other connection", [&] { ASSERT_TRUE(other->set_setting("vault_root", "/v")); }},
      {"a row deleted here", [&] { ASSERT_TRUE(db->delete_file("c")); }},
      {"a row renamed by the other connection", [&] { ASSERT_TRUE(other->upsert_file(row("a", "/v/renamed.md", 40))); }},
  };
  for (const auto& step : steps) {
    // A failed ASSERT inside a step leaves only that lambda; the loop goes on to the checks below.
    step.change();
    auto first = db->list_files_json();
    ASSERT_TRUE(first) << step.name << ": " << first.error();
    auto rows = db->list_files();
    ASSERT_TRUE(rows);
    // Compared with rows read afresh, so a kept text that missed a change shows up at the step
    // that caused it.
    EXPECT_EQ(db::to_json(*first), db::to_json(*rows)) << step.name;
    auto again = db->list_files_json();  // nothing changed: the very same text, not built again
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, first->text) << step.name;
  }
}

TEST_F(FilesTest, StatusValuesAreStoredAsTheTextsTheFrontEndNames) {
  // The front end's FileStatus type lists exactly these texts.
  const std::string types = read_file(fs::path(LIRVEX_SOURCE_DIR) / "ui" / "src" / "lib" / "types.ts");
  const std::pair<db::FileStatus, std::string> all[] = {{db::FileStatus::Pending, "pending"},
                                                        {db::FileStatus::Processing, "processing"},
                                                        {db::FileStatus::Indexed, "indexed"},
                                                        {db::FileStatus::Error, "error"}};
  std::string union_type = "export type FileStatus =";
  for (const auto& [status, text] : all) {
    // A text still ending in "=" has no member yet and gets a space; later members get a bar. The
    // result begins: export type FileStatus = "pending" | "processing".
    union_type += std::string(union_type.back() == '=' ? " " : " | ") + "\"" + text + "\"";
    EXPECT_EQ(db::to_text(status), text);
    EXPECT_EQ(db::file_status_from_text(text), status);
    auto f = row("id-" + text, "/v/" + text + ".md");
    f.status = status;
    ASSERT_TRUE(db->upsert_file(f));
    EXPECT_EQ(db->get_file(f.id).value()->status, status);
    EXPECT_NE(db::to_json(f).find("\"status\":\"" + text + "\""), std::string::npos);
  }
  // The closing semicolon makes the match cover the whole type: a fifth text there, or another
  // order, fails.
  EXPECT_NE(types.find(union_type + ";"), std::string::npos) << union_type;
  // Reading is case-sensitive, and an unknown text gives no value instead of some default status.
  EXPECT_EQ(db::file_status_from_text("Indexed"), std::nullopt);
  EXPECT_EQ(db::file_status_from_text(""), std::nullopt);
}
