// Paths reported gone: their rows go, a folder's with it, and a path still there keeps its row.
#include "indexer_worker/index_file_fixture.h"

#include "support/temp_dir.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace fs = std::filesystem;
using namespace index_file_fixture;

TEST_F(IndexFileTest, VanishedPathsDropTheirRows) {
  testsupport::write_file(vault() / "a.md", "alpha text");
  testsupport::write_file(vault() / "sub" / "b.md", "beta text");
  testsupport::write_file(vault() / "sub" / "deep" / "c.md", "gamma text");
  testsupport::write_file(vault() / "sub-2" / "d.md", "delta text");
  for (const fs::path& p : {vault() / "a.md", vault() / "sub" / "b.md", vault() / "sub" / "deep" / "c.md",
                            vault() / "sub-2" / "d.md"})
    ASSERT_TRUE(handle->index_file(p));

  handle->note_path_gone(vault() / "a.md");  // still there: nothing happens
  EXPECT_TRUE(row(vault() / "a.md"));
  fs::remove(vault() / "a.md");
  handle->note_path_gone(vault() / "a.md");
  EXPECT_FALSE(row(vault() / "a.md"));
  handle->note_path_gone(vault() / "never.md");

  handle->note_folder_gone(vault() / "sub");  // still there: nothing happens
  EXPECT_EQ(rows().size(), 3u);
  fs::remove_all(vault() / "sub");
  handle->note_folder_gone(vault() / "sub");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(row(vault() / "sub-2" / "d.md"));
  EXPECT_TRUE(hit_names("gamma").empty());
}
