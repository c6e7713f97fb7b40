// Which mode the process takes, and which database an MCP process serves.
#include "account/home.h"
#include "app/run.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Runs two start-up choices against known inputs. The first test turns each argument list into a
// C-style argv and checks whether app::wants_mcp accepts it. The later tests share a fixture that
// points HOME at a temporary folder, store an active_user_id in the meta database there, and
// compare the handle app::choose_served_database returns with the one passed in. The setting has
// to be written before that call, since it decides the outcome.
TEST(ModeChoice, OnlyAnExactArgumentSelectsMcp) {
  struct Case {
    std::vector<std::string> args;
    bool mcp;
  };
  const Case cases[] = {
      {{"lirvex_desktop"}, false},
      {{"lirvex_desktop", "--mcp"}, true},
      {{"lirvex_desktop", "--verbose", "x", "--mcp"}, true},
      {{"lirvex_desktop", "--mcp", "--mcp"}, true},
      {{"--mcp"}, true},  // the program path counts as an argument too
      {{"lirvex_desktop", "--MCP"}, false},
      {{"lirvex_desktop", "--mcp=1"}, false},
      {{"lirvex_desktop", " --mcp"}, false},
      {{"lirvex_desktop", "-mcp"}, false},
      {{"lirvex_desktop", "mcp"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // argv needs writable char pointers and c.args is const; the copy must stay unresized while
    // argv points into it.
    std::vector<std::string> copy = c.args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    // The terminator is left out of the count, so the empty case passes 0 with argv[0] null.
    argv.push_back(nullptr);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(app::wants_mcp(static_cast<int>(c.args.size()), argv.data()), c.mcp) << shown;
  }
}

class ServedDatabase : public ::testing::Test {
 protected:
  TempDir home_;
  // Must follow home_, whose path its initializer reads.
  ScopedEnv env_{"HOME", home_.path().c_str()};

  db::DatabasePtr open_meta() {
    auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
    EXPECT_TRUE(meta.ok()) << meta.error();
    return std::move(meta).value();
  }
};

TEST_F(ServedDatabase, MetaWhenNoAccountIsActive) {
  // Both passes share one HOME, so the unset case runs before "" is stored.
  for (const char* active : {static_cast<const char*>(nullptr), ""}) {
    auto meta = open_meta();
    if (active) {
      ASSERT_TRUE(meta->set_setting("active_user_id", active).ok());
    }
    EXPECT_EQ(app::choose_served_database(meta).value(), meta) << (active ? "empty id" : "no id");
  }
}

TEST_F(ServedDatabase, TheActiveAccountsDatabase) {
  {
    // This handle ends with the block, before the choice is made.
    auto account_db = account::open_user_database("user-1", testsupport::db_options());
    ASSERT_TRUE(account_db.ok()) << account_db.error();
    ASSERT_TRUE((*account_db)->set_setting("marker", "account").ok());
  }
  auto meta = open_meta();
  ASSERT_TRUE(meta->set_setting("active_user_id", "user-1").ok());
  auto served = app::choose_served_database(meta).value();
  ASSERT_NE(served, meta);
  auto marker = served->get_setting("marker");
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(*marker, std::optional<std::string>("account"));
}

TEST_F(ServedDatabase, MetaWhenTheAccountDatabaseCannotOpen) {
  // A folder where the account's database file belongs makes the open fail.
  std::filesystem::create_directories(account::user_dir("user-2") / "lirvex.db");
  auto meta = open_meta();
  ASSERT_TRUE(meta->set_setting("active_user_id", "user-2").ok());
  EXPECT_EQ(app::choose_served_database(meta).value(), meta);
}

}  // namespace
