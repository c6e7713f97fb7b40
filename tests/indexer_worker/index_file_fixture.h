// A signed-in account's vault and watch folder, its database and an indexer handle over them, for the tests
// of one file's indexing and what is built on it.
#pragma once

#include "indexer/queue/worker.h"

#include "indexer_worker/account_vault.h"
#include "support/extract_fixtures.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace index_file_fixture {

namespace fs = std::filesystem;
using indexer::worker::IndexerHandle;


inline void write_pdf(const fs::path& p, const std::string& line) {
  testsupport::write_file(p, extract_fixtures::text_pdf({{line}}));
}

// The archive holds just the main document part, with none of the other parts a word processor
// would write.
inline void write_docx(const fs::path& p, const std::vector<std::string>& paragraphs) {
  extract_fixtures::write_zip(p, {{"word/document.xml", extract_fixtures::document_xml(paragraphs)}});
}

// Each test gets its own temporary folder, account database and handle. No worker thread is
// started here, so a test calls index_file itself or spawns the worker.
class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::full_disk::install();  // before the database opens: it writes through the layer
    ASSERT_NO_FATAL_FAILURE(testsupport::open_account_vault(vault(), watch(), db));
    handle = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                             testsupport::embedder());
  }

  fs::path vault() const { return dir / "vault"; }
  fs::path watch() const { return dir / "watch"; }

  // A failed query is reported as a test failure, while a path without a row is just an empty
  // result.
  std::optional<db::VaultFile> row(const fs::path& p) {
    auto r = db->get_file_by_path(util::path_to_text(p));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  std::vector<db::VaultFile> rows() {
    auto r = db->all_files_unfiltered();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<db::VaultFile>{};
  }
  // Names are gathered in a set, so several hits in one file count once. At most ten hits are
  // asked for.
  std::set<std::string> hit_names(const std::string& query) {
    auto hits = db->keyword_search(query, 10);
    EXPECT_TRUE(hits) << hits.error();
    std::set<std::string> names;
    if (hits)
      for (const auto& h : *hits) names.insert(h.file_name);
    return names;
  }
  // Lists names of files and folders directly inside, without descending. A folder that cannot be
  // opened gives an empty set.
  std::set<fs::path> listing(const fs::path& folder) {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename());
    return out;
  }

  // The order of these members matters: home is built from dir, and destruction runs backwards,
  // releasing the handle and database before the folder.
  testsupport::TempDir dir;
  testsupport::ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  db::DatabasePtr db;
  std::shared_ptr<IndexerHandle> handle;
};

}  // namespace index_file_fixture
