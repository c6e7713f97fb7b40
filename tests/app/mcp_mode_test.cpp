// The executable started with "--mcp": start-up, the served database, exit statuses and a clean stdout.
#include "account/home.h"
#include "config/version.h"
#include "child_process.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "support/wait_until.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using apptest::run_child;
using testsupport::ScopedEnv;
using testsupport::TempDir;

db::VaultFile row(const std::string& id) {
  db::VaultFile f;
  f.id = id;
  f.path = "/vault/" + id + ".md";
  f.name = id + ".md";
  f.status = db::FileStatus::Indexed;
  f.updated_at = f.created_at = 1700000000;
  return f;
}

const char* kListFiles = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_files"}})";

// The text of the list_files tool result in a reply line.
std::string listed(const std::string& reply_line) {
  auto reply = util::Json::parse(reply_line);
  return reply["result"]["content"][0]["text"].get<std::string>();
}

TEST(McpMode, ClosedInputOnAFreshHomeExitsCleanly) {
  TempDir home, scratch;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"lirvex_desktop", "--mcp"}, {"lirvex_desktop", "--other", "--mcp", "--mcp"}}) {
    auto r = run_child(args, home.path(), "", scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::exists(home / ".lirvex/meta.db"));
  }
}

TEST(McpMode, RepliesAreTheOnlyOutput) {
  TempDir home, scratch;
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n" +
                            std::string(kListFiles) + "\n";
  auto r = run_child({"lirvex_desktop", "--mcp"}, home.path(), input, scratch.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first)) << r.out;
  ASSERT_TRUE(std::getline(lines, second)) << r.out;
  EXPECT_FALSE(std::getline(lines, extra)) << r.out;
  EXPECT_EQ(util::Json::parse(first)["result"]["serverInfo"]["version"], config::version());
  EXPECT_EQ(listed(second), "[]");
}

TEST(McpMode, ServesTheActiveAccountOrFallsBackToMeta) {
  struct Case {
    const char* name;
    const char* active;
    bool break_account;
    const char* listed_id;
  };
  const Case cases[] = {
      {"no active account", nullptr, false, "meta-row"},
      {"active account", "user-1", false, "account-row"},
      {"account database cannot open", "user-1", true, "meta-row"},
  };
  for (const auto& c : cases) {
    TempDir home, scratch;
    {
      ScopedEnv env("HOME", home.path().c_str());
      auto meta = db::Database::open(account::meta_db_path());
      ASSERT_TRUE(meta.ok()) << meta.error();
      ASSERT_TRUE((*meta)->upsert_file(row("meta-row")).ok());
      if (c.active) {
        ASSERT_TRUE((*meta)->set_setting("active_user_id", c.active).ok());
      }
      if (c.break_account) {
        std::filesystem::create_directories(account::user_dir(c.active) / "lirvex.db");
      } else if (c.active) {
        auto user = account::open_user_database(c.active);
        ASSERT_TRUE(user.ok()) << user.error();
        ASSERT_TRUE((*user)->upsert_file(row("account-row")).ok());
      }
    }
    auto r = run_child({"lirvex_desktop", "--mcp"}, home.path(), std::string(kListFiles) + "\n", scratch.path());
    EXPECT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
    auto files = util::Json::parse(listed(r.out));
    ASSERT_EQ(files.size(), 1u) << c.name << ": " << r.out;
    EXPECT_EQ(files[0]["id"], c.listed_id) << c.name;
  }
}

TEST(McpMode, MetaDatabaseThatNeverOpensExits101) {
  TempDir home, scratch;
  std::filesystem::create_directories(home / ".lirvex/meta.db");  // a folder cannot be opened as a database
  auto r = run_child({"lirvex_desktop", "--mcp"}, home.path(), std::string(kListFiles) + "\n", scratch.path());
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("meta") || r.err.find("\nmeta") != std::string::npos) << r.err;
}

// The largest memory the process has held so far, in kB (its high-water mark).
long peak_kb(int pid) {
  std::istringstream status(testsupport::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A query of a million words with the model loaded costs about what reading it costs: the tokenizer stops at
// the model's length instead of encoding the whole text first. The ping sent behind it is answered, and the
// server's memory grows by a small multiple of the query's size, not by the encoded whole.
TEST(McpMode, AMillionWordQueryWithTheModelLoadedLeavesTheServerAnswering) {
  TempDir home, scratch;
  {
    ScopedEnv env("HOME", home.path().c_str());
    testsupport::install_tiny_model();
  }
  std::signal(SIGPIPE, SIG_IGN);
  apptest::RunningChild child({"lirvex_desktop", "--mcp"}, home.path(), scratch.path());
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return child.err().find("[embedder] MiniLM ready") != std::string::npos; },
                                      std::chrono::minutes(2)))
      << child.err();
  const long before = peak_kb(child.pid());

  std::string query;
  for (int i = 0; i < 1'000'000; ++i) query += "word" + std::to_string(i % 997) + " ";
  util::Json search = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                       {"params", {{"name", "search_vault"}, {"arguments", {{"query", query}}}}}};
  ASSERT_TRUE(child.write(search.dump() + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n"));
  // A limit only so that a fault ends the test; the verdict is the answer and the memory.
  ASSERT_TRUE(testsupport::wait_until([&] { return child.out().find(R"("id":3)") != std::string::npos; },
                                      std::chrono::minutes(10)))
      << child.err();
  const long after = peak_kb(child.pid());
  EXPECT_EQ(child.finish(), 0) << child.err();

  std::istringstream lines(child.out());
  std::string first, second;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_EQ(util::Json::parse(first)["id"], 2);
  EXPECT_FALSE(util::Json::parse(first)["result"].contains("isError")) << first.substr(0, 300);
  EXPECT_EQ(util::Json::parse(second)["id"], 3);
  const long query_kb = static_cast<long>(query.size() / 1024);
  EXPECT_LT(after - before, 40 * query_kb) << "grew by " << (after - before) << " kB for a query of " << query_kb << " kB";
}

}  // namespace
