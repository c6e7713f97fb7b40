// A small vault database for driving the MCP server: one Markdown file with a few chunks.
#pragma once

#include "db/database.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>

#include <string>

namespace mcptest {

// The listed row, exactly as list_files returns it to clients.
inline const char* kNotesRowJson =
    R"([{"id":"f1","path":"/vault/notes.md","name":"notes.md","mime":"text/markdown","size_bytes":42,)"
    R"("status":"indexed","error_message":null,"chunk_count":4,"updated_at":1700000100,"created_at":1700000000}])";

class VaultFixture {
 public:
  VaultFixture() {
    auto opened = db::Database::open(dir_ / "vault.db", testsupport::db_options());
    // The ASSERT macros return from the enclosing function and do not compile in a constructor, so
    // setup problems are recorded with the non-fatal forms.
    if (!opened) ADD_FAILURE() << opened.error();
    db_ = std::move(opened).value();
    // These values must stay equal to kNotesRowJson, which tests compare byte for byte, and
    // chunk_count must match the four rows below.
    db::VaultFile f;
    f.id = "f1";
    f.path = "/vault/notes.md";
    f.name = "notes.md";
    f.mime = "text/markdown";
    f.size_bytes = 42;
    f.status = db::FileStatus::Indexed;
    f.chunk_count = 4;
    f.updated_at = 1700000100;
    f.created_at = 1700000000;
    EXPECT_TRUE(db_->upsert_file(f).ok());
    // Each row covers an edge: carriage returns with a blank line, empty content, and a trailing
    // line feed. The indexes run from 0 to 3 without gaps; tests rely on 4 being absent.
    std::vector<db::ChunkRow> rows = {
        {"alpha bravo", 0, std::string("Intro"), ""},
        {"a\r\n\r\nb\nc\nd", 1, std::nullopt, ""},
        {"", 2, std::nullopt, ""},
        {"line one\nline two\n", 3, std::nullopt, ""},
    };
    auto stored = db_->replace_chunks("f1", rows);
    EXPECT_TRUE(stored.ok()) << stored.error();
  }

  db::Database& db() { return *db_; }
  db::DatabasePtr ptr() { return db_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  // Declared before db_ so that it is destroyed after it, and the fixture drops its database
  // handle before the directory object goes.
  testsupport::TempDir dir_;
  db::DatabasePtr db_;
};

}  // namespace mcptest
