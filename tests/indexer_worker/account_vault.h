// A signed-in account "u1" whose database knows the vault folder and one watch folder.
#pragma once

#include "account/home.h"
#include "support/text_embedder.h"
#include "db/database.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace testsupport {

// The result goes out through db because ASSERT needs a function returning void. A failed ASSERT
// leaves only this function, so callers should wrap the call in ASSERT_NO_FATAL_FAILURE. The
// active user is stored in the meta database before that user's own database is opened and given
// its folders.
inline void open_account_vault(const std::filesystem::path& vault, const std::filesystem::path& watch,
                               db::DatabasePtr& db, const db::OpenOptions& options = {}) {
  std::filesystem::create_directories(vault);
  std::filesystem::create_directories(watch);
  auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_TRUE((*meta)->set_setting("active_user_id", "u1"));
  auto opened = account::open_user_database("u1", testsupport::db_options(options));
  ASSERT_TRUE(opened) << opened.error();
  db = *opened;
  ASSERT_TRUE(db->set_setting("vault_root", util::path_to_text(vault)));
  ASSERT_TRUE(db->set_watch_roots({watch}));
}

}  // namespace testsupport
