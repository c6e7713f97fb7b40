/*
 * Checks the table that ties file extensions to kinds and the two ways into it: by bare extension
 * and by path. Every row must be reachable by its own extension, and the kind found for a path
 * then decides how the file is handled and what its note is labelled.
 */
#include "indexer/file_kind.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace fk = indexer::file_kind;

TEST(FileKind, TableRowsAreUniqueLowerCaseExtensions) {
  std::set<std::string_view> seen;
  for (const fk::FileKind& row : fk::table()) {
    EXPECT_TRUE(seen.insert(row.extension).second) << row.extension;
    EXPECT_FALSE(row.extension.empty());
    for (char c : row.extension) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << row.extension;
    // Addresses are compared, so find must return the table's own row and not a copy or an earlier
    // row with the same extension.
    EXPECT_EQ(fk::find(row.extension), &row);
  }
  EXPECT_EQ(fk::find("doc"), nullptr);
  EXPECT_EQ(fk::find(""), nullptr);
}

TEST(FileKind, PathsMapToTheirKindAndHandling) {
  struct Case {
    std::string path;
    // When this is false no row is expected, and the three fields after it are not looked at.
    bool listed;
    bool rich;
    bool audio_video;
    std::string label;
  };
  // Capital letters in an extension do not matter, and only the last extension counts: "a.tar.gz"
  // is looked up as "gz". A path that ends in a slash names no file, so "dir.pdf/" has no kind.
  const std::vector<Case> cases = {
      {"a.txt", true, false, false, "file"},   {"a.MD", true, false, false, "file"},
      {"a.swift", true, false, false, "file"}, {"a.csv", true, false, false, "file"},
      {"a.PDF", true, true, false, "pdf"},     {"a.docx", true, true, false, "docx"},
      {"a.jpeg", true, true, false, "image"},  {"a.m4a", true, true, true, "audio"},
      {"a.wav", true, true, true, "audio"},    {"a.m4v", true, true, true, "video"},
      {"a.webm", true, true, true, "video"},   {"a.doc", false, false, false, ""},
      {"a.tar.gz", false, false, false, ""},   {"noext", false, false, false, ""},
      {"a.p\xff", false, false, false, ""},    {"dir.pdf/", false, false, false, ""},
  };
  for (const Case& c : cases) {
    const fk::FileKind* row = fk::of_path(c.path);
    ASSERT_EQ(row != nullptr, c.listed) << c.path;
    // Without a row there is no kind to ask about, so unlisted paths end here.
    if (!row) continue;
    EXPECT_EQ(fk::is_rich(row->kind), c.rich) << c.path;
    EXPECT_EQ(fk::is_audio_video(row->kind), c.audio_video) << c.path;
    EXPECT_EQ(fk::note_label(row->kind), c.label) << c.path;
  }
}

}  // namespace
