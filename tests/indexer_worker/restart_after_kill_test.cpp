// The application killed with SIGKILL while its first indexing runs, then started again: only what was not
// finished is done again, nothing is lost, nothing is indexed twice, and no note is left half written.
#include "account/home.h"
#include "app/setup.h"
#include "db/database.h"
#include "support/extract_fixtures.h"
#include "support/child_spawn.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "support/wait_until.h"
#include "util/path_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

namespace {

constexpr int kTexts = 240;
constexpr int kPdfs = 12;

// Ends the process on the spot, as kill -9 does; registered on every connection the child opens.
void die_now(sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }
int register_die_now(sqlite3* conn, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(conn, "die_now", 0, SQLITE_UTF8, nullptr, die_now, nullptr, nullptr);
}

// One start of the application (set-up with a recorded account, whose watch folder it queues and indexes).
struct Start {
  commands::AppHandle app;
  util::Status run() {
    app.runtime = std::make_shared<runtime::Runtime>(1, 1);
    auto status = app::setup_state(app, testsupport::embedder());
    app.runtime->drain();  // the warm start's walk
    return status;
  }
  bool idle() const { return app.state->indexer->status().idle; }
  ~Start() {
    if (!app.state) return;
    app.state->watchers.stop();
    std::weak_ptr<indexer::worker::IndexerHandle> worker = app.state->indexer;
    app.state->indexer->request_stop();
    app = commands::AppHandle{};
    EXPECT_TRUE(testsupport::wait_until([&] { return worker.expired(); }));
  }
};

// A read-only look at the account's database from outside the application.
struct Look {
  explicit Look(const fs::path& file) { sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr); }
  ~Look() { sqlite3_close(conn); }
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.emplace_back(text ? text : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t count(const std::string& sql) const {
    auto r = rows(sql);
    return r.empty() ? -1 : std::stoll(r[0][0]);
  }
  bool exec(const std::string& sql) const { return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Chunk ids of every path, in order.
  std::map<std::string, std::vector<std::string>> chunk_ids() const {
    std::map<std::string, std::vector<std::string>> ids;
    for (auto& r : rows("SELECT f.path, c.id FROM chunks c JOIN files f ON f.id = c.file_id ORDER BY c.id"))
      ids[r[0]].push_back(r[1]);
    return ids;
  }
  sqlite3* conn = nullptr;
};

}  // namespace

// Started by the test below in a process of its own: the application's start over the prepared home, then it
// works until it is killed (by the test, or by itself at the point the test's trigger names).
TEST(KilledApplication, DISABLED_StartsAndIndexes) {
  if (!std::getenv("LIRVEX_TEST_KILL_CHILD")) GTEST_SKIP();
  if (const char* die = std::getenv("LIRVEX_TEST_DIE_IN_SQL"); die && *die) sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_die_now));
  Start start;
  ASSERT_TRUE(start.run());
  write_file(account::lirvex_home() / "started", "");
  for (;;) ::pause();
}

TEST(KilledApplication, ARestartRedoesOnlyWhatWasNotFinished) {
  struct Case {
    const char* name;
    // A trigger that kills the application from inside at one exact point; none: the test kills it from
    // outside once a third of the files are indexed.
    const char* trigger;
  };
  const Case cases[] = {
      {"killed from outside", nullptr},
      {"killed while the 100th file is stored",
       "CREATE TRIGGER die AFTER UPDATE OF status ON files WHEN new.status = 'indexed' AND "
       "(SELECT count(*) FROM files WHERE status = 'indexed') = 100 BEGIN SELECT die_now(); END"},
      {"killed when a note was written, before its record",
       "CREATE TRIGGER die BEFORE INSERT ON note_sources WHEN (SELECT count(*) FROM note_sources) = 5 "
       "BEGIN SELECT die_now(); END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    testsupport::ScopedEnv api("LIRVEX_API_URL", "http://127.0.0.1:9");
    const fs::path watch = home / "Watched";
    fs::create_directories(account::lirvex_home());
    {
      auto meta = db::Database::open(account::meta_db_path()).value();
      ASSERT_TRUE(meta->set_setting("active_user_id", "u1"));
      auto account_db = account::open_user_database("u1").value();
      ASSERT_TRUE(account_db->set_watch_roots({watch}));
    }
    for (int i = 0; i < kTexts; ++i) {
      std::string text = "# Note " + std::to_string(i) + "\n\n";
      for (int part = 0; part < 3; ++part)
        text += "## Part " + std::to_string(part) + "\n\nlantern harbour meadow number " + std::to_string(i * 7 + part) + "\n\n";
      write_file(watch / ("folder-" + std::to_string(i % 7)) / ("note-" + std::to_string(i) + ".md"), text);
    }
    for (int i = 0; i < kPdfs; ++i)
      write_file(watch / ("scan-" + std::to_string(i) + ".pdf"),
                 extract_fixtures::text_pdf({{"granite quartz report " + std::to_string(i)}}));
    const fs::path account_file = account::user_dir("u1") / "lirvex.db";
    if (c.trigger) {
      ASSERT_TRUE(Look(account_file).exec(c.trigger));
    }

    testsupport::ScopedEnv child_env("LIRVEX_TEST_KILL_CHILD", "1");
    testsupport::ScopedEnv die_env("LIRVEX_TEST_DIE_IN_SQL", c.trigger ? "1" : "");
    const pid_t child = testsupport::spawn_child(testsupport::disabled_test_child(
        "application", "KilledApplication.DISABLED_StartsAndIndexes", home / "child.out", home / "child.err"));
    ASSERT_GT(child, 0);
    if (!c.trigger) {
      const bool a_third = testsupport::wait_until(
          [&] { return Look(account_file).count("SELECT count(*) FROM files WHERE status = 'indexed'") >= kTexts / 3; },
          std::chrono::minutes(5));
      ::kill(child, SIGKILL);
      ASSERT_TRUE(a_third) << read_file(home / "child.err");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << read_file(home / "child.err");

    // What the killed start finished: indexed, with the stamp it was indexed from.
    std::map<std::string, std::vector<std::string>> finished;
    {
      Look look(account_file);
      if (c.trigger) {
        ASSERT_TRUE(look.exec("DROP TRIGGER die"));
      }
      const auto ids = look.chunk_ids();
      for (auto& r : look.rows("SELECT path FROM files WHERE status = 'indexed' AND indexed_stamp IS NOT NULL"))
        finished[r[0]] = ids.count(r[0]) ? ids.at(r[0]) : std::vector<std::string>{};
      ASSERT_LT(finished.size(), static_cast<size_t>(kTexts + kPdfs)) << "the kill came after the work was done";
    }

    for (int round = 0; round < 2; ++round) {
      Start again;
      ASSERT_TRUE(again.run());
      ASSERT_TRUE(testsupport::wait_until([&] { return again.idle(); }, std::chrono::minutes(5)));
    }
    Look look(account_file);
    const auto ids = look.chunk_ids();
    for (const auto& [path, before] : finished) {
      ASSERT_TRUE(ids.count(path)) << path;
      EXPECT_EQ(ids.at(path), before) << path << " was indexed again";
    }
    // Every text file and every PDF's note indexed, once; no chunk without its row.
    EXPECT_EQ(look.count("SELECT count(*) FROM files WHERE status = 'indexed' AND indexed_stamp IS NOT NULL"),
              kTexts + kPdfs);
    EXPECT_EQ(look.count("SELECT count(*) FROM files"), kTexts + kPdfs);
    EXPECT_EQ(look.count("SELECT count(*) FROM chunks"), look.count("SELECT sum(chunk_count) FROM files"));
    EXPECT_EQ(look.count("SELECT count(*) FROM note_sources"), kPdfs);
    // One whole note for each PDF, none beside it, and no temporary left behind.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(watch)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.find(".pdf") == std::string::npos) left.insert(name);
    }
    std::set<std::string> notes;
    for (int i = 0; i < kPdfs; ++i) notes.insert("scan-" + std::to_string(i) + ".md");
    EXPECT_EQ(left, notes);
    for (int i = 0; i < kPdfs; ++i) {
      const std::string note = read_file(watch / ("scan-" + std::to_string(i) + ".md"));
      EXPECT_NE(note.find("granite quartz report " + std::to_string(i) + "\n"), std::string::npos) << note;
    }
  }
}
