// Re-index requests: one file by its row, the rows in error, every row.
#include "indexer_worker/index_file_fixture.h"

#include "support/temp_dir.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace fs = std::filesystem;
using namespace index_file_fixture;

TEST_F(IndexFileTest, ReindexingCountsRowsAndQueues) {
  testsupport::write_file(vault() / "good.md", "# Good\n\ntext\n");
  testsupport::write_file(vault() / "empty.md", "");
  testsupport::write_file(vault() / "song.mp3", "x");
  testsupport::write_file(dir / "elsewhere" / "out.md", "outside the roots");
  for (const fs::path& p : {vault() / "good.md", vault() / "empty.md", vault() / "song.mp3",
                            dir / "elsewhere" / "out.md"})
    (void)handle->index_file(p);

  auto errors = handle->reindex_errors();
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, 2u);
  auto queued = handle->queued_paths();
  EXPECT_EQ(std::set<fs::path>(queued.begin(), queued.end()),
            (std::set<fs::path>{vault() / "empty.md", vault() / "song.mp3"}));

  handle->set_db(db);
  auto all = handle->reindex_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 3u);  // the row outside the indexed roots is not tried
  EXPECT_EQ(handle->status().queue_depth, 3u);

}

TEST_F(IndexFileTest, ReindexByIdReExtractsANoteFromItsOriginal) {
  write_pdf(vault() / "deck.pdf", "Slides about the walrus");
  ASSERT_TRUE(handle->index_file(vault() / "deck.pdf"));
  auto note_row = row(vault() / "deck.md");
  ASSERT_TRUE(note_row);

  // Same title stem: the note, as it was written, is rewritten in place, keeps its row, and is queued.
  write_pdf(vault() / "_originals" / "deck.pdf", "Slides about the narwhal");
  ASSERT_TRUE(handle->reindex_by_id(note_row->id));
  EXPECT_NE(testsupport::read_file(vault() / "deck.md").find("narwhal"), std::string::npos);
  EXPECT_EQ(handle->queued_paths(), std::vector<fs::path>{vault() / "deck.md"});
  EXPECT_TRUE(row(vault() / "deck.md"));
  ASSERT_TRUE(handle->index_file(vault() / "deck.md"));

  // Edited by the user, it is theirs: kept as it is, with the fresh extraction beside it, both queued.
  std::string note = testsupport::read_file(vault() / "deck.md");
  note.replace(note.find("narwhal"), 7, "my own words");
  testsupport::write_file(vault() / "deck.md", note);
  write_pdf(vault() / "_originals" / "deck.pdf", "Slides about the walrus");
  ASSERT_TRUE(handle->reindex_by_id(note_row->id));
  EXPECT_EQ(testsupport::read_file(vault() / "deck.md"), note);
  const fs::path fresh = vault() / "deck (new extraction).md";
  EXPECT_NE(testsupport::read_file(fresh).find("walrus"), std::string::npos);
  EXPECT_EQ(handle->queued_paths(), (std::vector<fs::path>{vault() / "deck.md", fresh}));
}

TEST_F(IndexFileTest, ReindexByIdFollowsANewTitleStem) {
  write_pdf(vault() / "deck.pdf", "Slides about the walrus");
  ASSERT_TRUE(handle->index_file(vault() / "deck.pdf"));
  auto note_row = row(vault() / "deck.md");
  ASSERT_TRUE(note_row);
  // The archived original now carries another name; the note finds it by its stem.
  fs::rename(vault() / "_originals" / "deck.pdf", vault() / "_originals" / "deck-2024.pdf");

  ASSERT_TRUE(handle->reindex_by_id(note_row->id));
  EXPECT_FALSE(fs::exists(vault() / "deck.md"));
  EXPECT_TRUE(fs::exists(vault() / "deck-2024.md"));
  EXPECT_FALSE(db->get_file(note_row->id)->has_value());
  EXPECT_EQ(handle->queued_paths(), std::vector<fs::path>{vault() / "deck-2024.md"});
}

TEST_F(IndexFileTest, ReindexByIdNeverOverwritesAUsersOwnFile) {
  write_pdf(vault() / "budget.pdf", "Budget table");
  ASSERT_TRUE(handle->index_file(vault() / "budget.pdf"));
  fs::rename(vault() / "budget.md", vault() / "budget-note.md");
  // The user's own Markdown file takes the stem of the archived original.
  const std::string own = "# budget\n\nmy own plans\n";
  testsupport::write_file(vault() / "budget.md", own);
  ASSERT_TRUE(handle->index_file(vault() / "budget.md"));
  auto r = row(vault() / "budget.md");
  ASSERT_TRUE(r);

  ASSERT_TRUE(handle->reindex_by_id(r->id));
  EXPECT_EQ(testsupport::read_file(vault() / "budget.md"), own);
  EXPECT_EQ(handle->queued_paths(), std::vector<fs::path>{vault() / "budget.md"});

  auto missing = handle->reindex_by_id("no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File not found");
}
