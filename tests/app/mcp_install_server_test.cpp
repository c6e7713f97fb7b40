// What the installer writes into the AI clients' configurations starts a working "--mcp" server, the way a
// client starts it: the configured command with the configured arguments, no shell.
#include "account/home.h"
#include "child_process.h"
#include "mcp/install.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "util/json.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(McpInstall, ConfiguredCommandStartsAWorkingServer) {
  TempDir home;
  // HOME points into the temporary folder and the other two are unset, so the paths for the vault
  // data and the client configurations are built below it.
  ScopedEnv home_env("HOME", home.path().c_str()), profile("USERPROFILE", nullptr), xdg("XDG_CONFIG_HOME", nullptr);
  {
    fs::create_directories(account::lirvex_home());
    auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
    ASSERT_TRUE(meta.ok()) << meta.error();
    db::VaultFile f;
    f.id = "doc-bread";
    f.path = (home / "Vault" / "bread.md").string();
    f.name = "bread.md";
    f.status = db::FileStatus::Indexed;
    ASSERT_TRUE(meta.value()->upsert_file(f).ok());
    // The search further down asks for "sourdough" in lower case, so the match must not depend on
    // case.
    ASSERT_TRUE(meta.value()->store_chunk_embeddings("doc-bread", {"Sourdough starter needs flour."}, {}).ok());
  }
  fs::create_directories(home / "no-launchers");
  // An empty folder as PATH: while the installers run, no program can be found by its bare name.
  ScopedEnv path_env("PATH", (home / "no-launchers").c_str());
  const mcp::install::Settings server{apptest::executable()};
  auto cursor = mcp::install::install_cursor(server);
  auto claude = mcp::install::install_claude_desktop(server);
  ASSERT_TRUE(cursor.ok()) << cursor.error();
  ASSERT_TRUE(claude.ok()) << claude.error();

  // Three messages but two replies: the notification has no id and is not answered.
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":"sourdough"}}})"
                            "\n";
  testsupport::write_file(home / "requests.jsonl", input);

  for (const fs::path& config : {home / ".cursor" / "mcp.json", home / ".config" / "Claude" / "claude_desktop_config.json"}) {
    util::Json doc;
    ASSERT_TRUE(util::json_parse(read_file(config), doc)) << config;
    const util::Json& entry = doc["mcpServers"]["lirvex"];
    // With no env entry, the server finds its data through the HOME it inherits.
    EXPECT_FALSE(entry.contains("env"));
    // The shell serves just to connect the request file to standard input. "sh" fills $0, the file
    // becomes $1 and is shifted away, and exec replaces the shell with the configured command, its
    // arguments passed on unchanged through "$@".
    std::vector<std::string> argv = {"/bin/sh", "-c", "in=$1; shift; exec \"$@\" < \"$in\"", "sh",
                                     (home / "requests.jsonl").string(), entry["command"].get<std::string>()};
    for (const auto& a : entry["args"]) argv.push_back(a.get<std::string>());
    // Replaces the empty PATH for this round of the loop and is undone at its end.
    ScopedEnv sh_path("PATH", "/usr/bin:/bin");
    auto run = util::process::run(argv);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->err;

    std::istringstream lines(run->out);
    std::string init_line, search_line, extra;
    ASSERT_TRUE(std::getline(lines, init_line)) << run->out << run->err;
    ASSERT_TRUE(std::getline(lines, search_line)) << run->out;
    // A third line would mean that the notification was answered or that something else was
    // printed to standard output.
    EXPECT_FALSE(std::getline(lines, extra)) << "one reply per request";
    auto init = util::Json::parse(init_line);
    EXPECT_EQ(init["id"], 1);
    EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
    auto search = util::Json::parse(search_line);
    EXPECT_EQ(search["id"], 2);
    // The tool result is JSON packed as text inside the JSON reply, so it is parsed a second time.
    auto hits = util::Json::parse(search["result"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(hits.size(), 1u) << search_line;
    EXPECT_EQ(hits[0]["file_id"], "doc-bread");
  }
}

}  // namespace
