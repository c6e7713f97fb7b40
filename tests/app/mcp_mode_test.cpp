// The executable started with "--mcp": start-up, the served database, exit statuses and a clean stdout.
#include "account/home.h"
#include "config/version.h"
#include "child_process.h"
#include "db/embedding_matrix.h"
#include "db/vector_store.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "support/test_models.h"
#include "support/wait_until.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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
      auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
      ASSERT_TRUE(meta.ok()) << meta.error();
      ASSERT_TRUE((*meta)->upsert_file(row("meta-row")).ok());
      if (c.active) {
        ASSERT_TRUE((*meta)->set_setting("active_user_id", c.active).ok());
      }
      if (c.break_account) {
        std::filesystem::create_directories(account::user_dir(c.active) / "lirvex.db");
      } else if (c.active) {
        auto user = account::open_user_database(c.active, testsupport::db_options());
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

// The tool results of a reply line: the text and whether it is an error.
std::pair<std::string, bool> tool_text(const std::string& reply_line) {
  auto reply = util::Json::parse(reply_line);
  const auto& result = reply["result"];
  return {result["content"][0]["text"].get<std::string>(), result.value("isError", false)};
}

// Zeroes the page of the database file that holds the root of `table`.
void zero_root_page(const std::filesystem::path& file, const std::string& table) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master WHERE name = '" + table + "'";
  ASSERT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const int64_t root = sqlite3_column_int64(st, 0), size = sqlite3_column_int64(st, 1);
  sqlite3_finalize(st);
  // Everything into the file itself, so that the damage is what a reader meets.
  ASSERT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(conn);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root - 1) * size);
  const std::string zeros(static_cast<size_t>(size), '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// An account database that is damaged is said to be so, in words for people, by every tool call that meets
// the damage: never answered from the meta database, never taken for an empty vault.
TEST(McpMode, ADamagedAccountDatabaseIsSaidToBeSoNeverAnsweredAsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    bool lists;  // the damage lies where listing the files does not look
  };
  const Case cases[] = {
      {"cut to half", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) / 8192 * 4096); }, false},
      {"first page zeroed", [](const std::filesystem::path& f) {
         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
         const std::string zeros(4096, '\0');
         out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       }, false},
      {"keyword index page zeroed", [](const std::filesystem::path& f) { zero_root_page(f, "chunks_fts_data"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, scratch;
    std::filesystem::path file;
    {
      ScopedEnv env("HOME", home.path().c_str());
      auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
      ASSERT_TRUE(meta.ok()) << meta.error();
      ASSERT_TRUE((*meta)->upsert_file(row("meta-row")).ok());
      ASSERT_TRUE((*meta)->set_setting("active_user_id", "user-1").ok());
      auto user = account::open_user_database("user-1", testsupport::db_options());
      ASSERT_TRUE(user.ok()) << user.error();
      for (int i = 0; i < 40; ++i) {
        const std::string id = "account-row-" + std::to_string(i);
        ASSERT_TRUE((*user)->upsert_file(row(id)).ok());
        ASSERT_TRUE((*user)->replace_chunks(id, {{"harbour lantern " + std::string(2000, 'x'), 0, std::nullopt, ""}}).ok());
      }
      file = account::user_dir("user-1") / "lirvex.db";
    }
    c.damage(file);
    const std::string input = std::string(kListFiles) + "\n" +
                              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":"harbour"}}})" "\n";
    auto r = run_child({"lirvex_desktop", "--mcp"}, home.path(), input, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::istringstream lines(r.out);
    std::map<int, std::pair<std::string, bool>> replies;
    for (std::string line; std::getline(lines, line);) replies[util::Json::parse(line)["id"].get<int>()] = tool_text(line);
    ASSERT_EQ(replies.size(), 2u) << r.out;
    const auto& [search, search_failed] = replies[3];
    EXPECT_TRUE(search_failed) << search;
    EXPECT_NE(search.find("damaged"), std::string::npos) << search;
    const auto& [list, list_failed] = replies[2];
    EXPECT_EQ(list.find("meta-row"), std::string::npos) << list;
    if (!c.lists) {
      EXPECT_TRUE(list_failed) << list;
      EXPECT_NE(list.find("damaged"), std::string::npos) << list;
    }
  }
}

TEST(McpMode, MetaDatabaseThatNeverOpensExits101) {
  TempDir home, scratch;
  std::filesystem::create_directories(home / ".lirvex/meta.db");  // a folder cannot be opened as a database
  auto r = run_child({"lirvex_desktop", "--mcp"}, home.path(), std::string(kListFiles) + "\n", scratch.path());
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.out, "");
  const std::string said = "[app] meta database could not be opened: ";
  EXPECT_TRUE(r.err.starts_with(said) || r.err.find("\n" + said) != std::string::npos) << r.err;
}

// The model in place, so that the warm-up loads it from disk and nothing goes online.
void install_model(const TempDir& home) {
  ScopedEnv env("HOME", home.path().c_str());
  testsupport::install_tiny_model();
  std::signal(SIGPIPE, SIG_IGN);
}

bool model_ready(const apptest::RunningChild& child) {
  return testsupport::wait_until([&] { return child.err().find("[embedder] MiniLM ready") != std::string::npos; },
                                 std::chrono::minutes(2));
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

// A long query with the model loaded costs about what reading it costs: the tokenizer stops at the model's
// length instead of encoding the whole text first, also where the text is one word that never ends. A
// short search sent behind it is answered, and the long search takes little more memory than a call of an
// unknown tool with the same bytes (which only reads them).
TEST(McpMode, LongQueriesWithTheModelLoadedLeaveTheServerAnswering) {
  std::string words;
  for (int i = 0; i < 1'000'000; ++i) words += "word" + std::to_string(i % 997) + " ";
  const struct {
    const char* name;
    std::string query;
  } cases[] = {{"a million words", std::move(words)}, {"one word of 16 MiB", std::string(size_t{16} << 20, 'w')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, scratch;
    install_model(home);
    apptest::RunningChild child({"lirvex_desktop", "--mcp"}, home.path(), scratch.path());
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(model_ready(child)) << child.err();

    auto call = [&](int id, const char* tool, const std::string& query) {
      util::Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                            {"params", {{"name", tool}, {"arguments", {{"query", query}}}}}};
      return request.dump() + "\n";
    };
    // Each step waits for its answer; the limits only end a faulty run, the verdict is the answers and memory.
    auto answered = [&](int id) { return child.answered(id, std::chrono::minutes(10)); };
    const long base = peak_kb(child.pid());
    ASSERT_TRUE(child.write(call(2, "no_such_tool", c.query)));
    ASSERT_TRUE(answered(2)) << child.err();
    const long reading = peak_kb(child.pid()) - base;
    ASSERT_TRUE(child.write(call(3, "search_vault", c.query) + call(4, "search_vault", "word7")));
    ASSERT_TRUE(answered(3)) << child.err();
    ASSERT_TRUE(answered(4)) << child.err();  // answered besides the long search, in either order
    const long searching = peak_kb(child.pid()) - base;
    EXPECT_EQ(child.finish(), 0) << child.err();

    std::istringstream lines(child.out());
    std::vector<util::Json> replies;
    for (std::string line; std::getline(lines, line);) replies.push_back(util::Json::parse(line));
    ASSERT_EQ(replies.size(), 3u);
    std::sort(replies.begin(), replies.end(), [](const util::Json& a, const util::Json& b) { return a["id"] < b["id"]; });
    for (size_t i : {1u, 2u}) {
      EXPECT_EQ(replies[i]["id"], i + 2);
      EXPECT_FALSE(replies[i]["result"].contains("isError")) << replies[i].dump().substr(0, 300);
    }
    EXPECT_LE(searching, 3 * std::max(reading, 1L)) << "search " << searching << " kB, reading " << reading << " kB";
  }
}

// Libraries that only later work needs (HTTP, ...) are loaded when first used: --mcp maps none of them through
// initialize and the first search.
TEST(McpMode, MapsNoLibraryOfLaterWorkThroughInitializeAndTheFirstSearch) {
  TempDir home, scratch;
  install_model(home);
  apptest::RunningChild child({"lirvex_desktop", "--mcp"}, home.path(), scratch.path());
  ASSERT_GT(child.pid(), 0);
  auto mapped = [&] {
    std::string names;
    for (const auto& name : apptest::mapped_objects(child.pid())) names += name + " ";
    return names;
  };
  ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"));
  ASSERT_TRUE(child.answered(1)) << child.err();
  const std::string at_initialize = mapped();
  std::printf("shared objects mapped at initialize: %zu\n", apptest::mapped_objects(child.pid()).size());
  for (const char* library : apptest::kLibrariesOfLaterWork) {
    EXPECT_EQ(at_initialize.find(library), std::string::npos) << library << " in " << at_initialize;
  }

  ASSERT_TRUE(model_ready(child)) << child.err();
  ASSERT_TRUE(child.write(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":"x"}}})"
      "\n"));
  ASSERT_TRUE(child.answered(2)) << child.err();
  const std::string after_search = mapped();
  EXPECT_NE(after_search.find("libonnxruntime"), std::string::npos) << "the model is loaded by now";
  for (const char* library : apptest::kLibrariesOfLaterWork) {
    EXPECT_EQ(after_search.find(library), std::string::npos) << library << " in " << after_search;
  }
  EXPECT_EQ(child.finish(), 0) << child.err();
}

}  // namespace

TEST(McpMode, AnswersWhileTheVectorsAreStillLoading) {
  TempDir home, scratch;
  {
    ScopedEnv env("HOME", home.path().c_str());
    auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
    ASSERT_TRUE(meta.ok()) << meta.error();
    ASSERT_TRUE((*meta)->upsert_file(row("meta-row")).ok());
  }
  // Another process holds the shared copy of the vectors as long as this test runs, so the load the
  // server starts at start-up cannot end: the server still answers.
  auto held = db::detail::VectorStore::open_shared(db::detail::vector_file_for(home / ".lirvex/meta.db"),
                                                   db::detail::EmbeddingMatrix::kFormat);
  ASSERT_TRUE(held && held->lock(true, std::chrono::minutes(1)));
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                            "\n" +
                            std::string(kListFiles) + "\n";
  auto r = run_child({"lirvex_desktop", "--mcp"}, home.path(), input, scratch.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string ping, list;
  ASSERT_TRUE(std::getline(lines, ping)) << r.out;
  ASSERT_TRUE(std::getline(lines, list)) << r.out;
  EXPECT_EQ(util::Json::parse(ping)["id"], 1);
  EXPECT_EQ(util::Json::parse(listed(list))[0]["id"], "meta-row");
}
