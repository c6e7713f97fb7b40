#include "db/chunk_index.h"
#include "db/database.h"
#include "indexer/text_embedding/embedder.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// A second connection to the same file, for looking behind the handle's back.
class Raw {
 public:
  explicit Raw(const fs::path& file) { sqlite3_open(file.c_str(), &conn_); }
  ~Raw() { sqlite3_close(conn_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
  }
  // Values of the first column, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string blob(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), size_t(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto v = column(sql);
    return v.empty() ? "" : v.front();
  }
  sqlite3* conn() const { return conn_; }

 private:
  sqlite3* conn_ = nullptr;
};

db::VaultFile file_row(const std::string& id, const std::string& path) {
  db::VaultFile f;
  f.id = id;
  f.path = path;
  f.name = fs::path(path).filename().string();
  f.status = db::FileStatus::Processing;
  f.updated_at = 100;
  return f;
}

std::vector<std::string> contents_of(const std::vector<db::SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.file_id + "#" + std::to_string(h.chunk_index) + ":" + h.content);
  return out;
}

class ChunksTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Embedding without a model must not reach for the network.
  ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  fs::path file = dir / "v.db";
  db::DatabasePtr db = db::Database::open(file, testsupport::db_options()).value();
  Raw raw{file};

  void add_file(const std::string& id, const std::string& path, const std::vector<std::string>& contents) {
    ASSERT_TRUE(db->upsert_file(file_row(id, path)));
    std::vector<db::ChunkRow> rows;
    for (size_t i = 0; i < contents.size(); ++i) rows.push_back({contents[i], static_cast<int64_t>(i), {}, {}});
    ASSERT_TRUE(db->replace_chunks(id, rows));
  }
};

}  // namespace

TEST_F(ChunksTest, StoringReplacesTheFilesChunksAndMarksItIndexed) {
  ASSERT_TRUE(db->upsert_file(file_row("f1", "/v/a.md")));
  ASSERT_TRUE(db->store_chunk_embeddings("f1", {"0123456789", "abc", "third chunk"}, {std::string("Intro")}));
  EXPECT_EQ(raw.column("SELECT chunk_index || '|' || token_count || '|' || coalesce(heading_path, 'NULL') || '|' || "
                       "length(embedding) FROM chunks WHERE file_id = 'f1' ORDER BY id"),
            (std::vector<std::string>{"0|2|Intro|1536", "1|0|NULL|1536", "2|2|NULL|1536"}));
  EXPECT_EQ(raw.one("SELECT chunk_count || status || coalesce(error_message, '-') FROM files WHERE id = 'f1'"),
            "3indexed-");
  EXPECT_EQ(*db->list_chunk_contents("f1"), (std::vector<std::string>{"0123456789", "abc", "third chunk"}));

  // The stored vector is the embedder's, in its stored form.
  const std::string blob = raw.blob("SELECT embedding FROM chunks WHERE chunk_index = 2");
  EXPECT_EQ(blob, indexer::embedder::embedding_to_bytes(testsupport::embedder()->embed_text("third chunk")));

  ASSERT_TRUE(db->store_chunk_embeddings("f1", {"only one"}, {}));
  EXPECT_EQ(*db->list_chunk_contents("f1"), (std::vector<std::string>{"only one"}));
  EXPECT_EQ(raw.one("SELECT chunk_count FROM files WHERE id = 'f1'"), "1");
}

// Each handle stores and searches with the embedder it was opened with; one opened without any still finds by
// keywords and stores nothing it could not embed.
TEST_F(ChunksTest, EachHandleEmbedsWithWhatItWasOpenedWith) {
  struct Counting {
    float value;
    int texts = 0;
    int queries = 0;
    db::TextEmbedder embedder() {
      db::TextEmbedder e;
      e.embed = [this](std::string_view) {
        ++queries;
        return std::vector<float>(384, value);
      };
      e.embed_all = [this](const std::vector<std::string>& all) {
        texts += static_cast<int>(all.size());
        return db::Embeddings{std::vector<std::vector<float>>(all.size(), std::vector<float>(384, value))};
      };
      e.model_loaded = [] { return true; };
      return e;
    }
  };
  Counting a{1.0f}, b{-1.0f};
  auto with_a = db::Database::open(dir / "a.db", db::OpenOptions{.embedder = a.embedder()}).value();
  auto with_b = db::Database::open(dir / "b.db", db::OpenOptions{.embedder = b.embedder()}).value();
  auto without = db::Database::open(dir / "c.db").value();
  for (const auto& handle : {with_a, with_b, without}) ASSERT_TRUE(handle->upsert_file(file_row("f1", "/v/a.md")));

  ASSERT_TRUE(with_a->store_chunk_embeddings("f1", {"harbor lamp", "quiet meadow"}, {}));
  ASSERT_TRUE(with_b->store_chunk_embeddings("f1", {"harbor lamp"}, {}));
  EXPECT_EQ(a.texts, 2);
  EXPECT_EQ(b.texts, 1);
  EXPECT_EQ(Raw(dir / "a.db").blob("SELECT embedding FROM chunks WHERE chunk_index = 1"),
            db::embedding_to_bytes(std::vector<float>(384, 1.0f)));
  EXPECT_EQ(Raw(dir / "b.db").blob("SELECT embedding FROM chunks WHERE chunk_index = 0"),
            db::embedding_to_bytes(std::vector<float>(384, -1.0f)));

  auto found = with_b->semantic_search("harbor", 5);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(b.queries, 1);
  EXPECT_EQ(a.queries, 0);

  auto refused = without->store_chunk_embeddings("f1", {"harbor lamp"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no text embedder was handed to the database");
  ASSERT_TRUE(without->replace_chunks("f1", {{"harbor lamp", 0, {}, {}}}));
  auto by_words = without->semantic_search("harbor", 5);
  ASSERT_TRUE(by_words) << by_words.error();
  ASSERT_EQ(by_words->size(), 1u);
  EXPECT_EQ((*by_words)[0].content, "harbor lamp");
  EXPECT_EQ(a.queries + b.queries, 1);
}

// The store answers whether the embedder fell back to hash vectors for any of the file's chunks.
TEST_F(ChunksTest, StoreTellsWhetherAnyVectorIsAHashVector) {
  for (const bool hashed : {false, true}) {
    db::TextEmbedder e;
    e.embed_all = [hashed](const std::vector<std::string>& all) {
      return db::Embeddings{std::vector<std::vector<float>>(all.size(), std::vector<float>(384, 0.5f)), hashed};
    };
    auto handle = db::Database::open(dir / ("h" + std::to_string(hashed) + ".db"), db::OpenOptions{.embedder = e});
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE((*handle)->upsert_file(file_row("f1", "/v/a.md")));
    auto stored = (*handle)->store_chunk_embeddings("f1", {"harbor lamp", "quiet meadow"}, {});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, hashed);
  }
}

TEST_F(ChunksTest, ChunkReads) {
  add_file("f1", "/v/a.md", {"zero", "one"});
  struct Case {
    const char* file;
    int64_t index;
    std::optional<std::string> want;
  } cases[] = {{"f1", 0, "zero"}, {"f1", 1, "one"}, {"f1", 2, std::nullopt}, {"f1", -1, std::nullopt},
               {"nope", 0, std::nullopt}};
  for (const auto& c : cases) {
    auto got = db->get_chunk(c.file, c.index);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.file << " " << c.index;
  }
  EXPECT_TRUE(db->list_chunk_contents("nope")->empty());
}

TEST_F(ChunksTest, AFailedStoreLeavesTheOldChunksAndTheFileRowAsTheyWere) {
  ASSERT_TRUE(db->upsert_file(file_row("f1", "/v/a.md")));
  ASSERT_TRUE(db->store_chunk_embeddings("f1", {"old text", "old tail"}, {}));
  raw.exec("UPDATE files SET status = 'processing' WHERE id = 'f1'");
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN new.content = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  auto stored = db->store_chunk_embeddings("f1", {"first new", "boom", "never"}, {});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "boom refused");
  EXPECT_EQ(*db->list_chunk_contents("f1"), (std::vector<std::string>{"old text", "old tail"}));
  EXPECT_EQ(raw.one("SELECT status || chunk_count FROM files WHERE id = 'f1'"), "processing2");
  EXPECT_EQ(contents_of(*db->keyword_search("old new", 10)),
            (std::vector<std::string>{"f1#0:old text", "f1#1:old tail"}));
  // The handle stays usable: the failed store left no transaction open.
  raw.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(db->store_chunk_embeddings("f1", {"first new"}, {}));
  EXPECT_EQ(raw.one("SELECT status || chunk_count FROM files WHERE id = 'f1'"), "indexed1");
}

// Ends the process on the spot, as a kill would; registered on every connection the process opens next.
void die_now(sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }
int register_die_now(sqlite3* conn, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(conn, "die_now", 0, SQLITE_UTF8, nullptr, die_now, nullptr, nullptr);
}

TEST_F(ChunksTest, AKillWhileStoringLeavesTheOldChunksOrTheNewOnesNeverAMix) {
  ASSERT_TRUE(db->upsert_file(file_row("f1", "/v/a.md")));
  ASSERT_TRUE(db->store_chunk_embeddings("f1", {"old one", "old two"}, {}));
  raw.exec("UPDATE files SET status = 'processing' WHERE id = 'f1'");
  // Killed after the old chunks went and one new chunk was written, before the row is marked.
  raw.exec("CREATE TRIGGER crash AFTER INSERT ON chunks WHEN new.content = 'new two' BEGIN SELECT die_now(); END");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_die_now));
        auto child = db::Database::open(file, testsupport::db_options());
        if (child) (void)(*child)->store_chunk_embeddings("f1", {"new one", "new two", "new three"}, {});
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  raw.exec("DROP TRIGGER crash");

  auto after = db::Database::open(file, testsupport::db_options()).value();
  EXPECT_EQ(*after->list_chunk_contents("f1"), (std::vector<std::string>{"old one", "old two"}));
  EXPECT_EQ(raw.one("SELECT status || chunk_count FROM files WHERE id = 'f1'"), "processing2");
  EXPECT_EQ(contents_of(*after->keyword_search("new", 10)), std::vector<std::string>{});
  // The next store after the restart goes through whole.
  ASSERT_TRUE(after->store_chunk_embeddings("f1", {"new one", "new two"}, {}));
  EXPECT_EQ(*after->list_chunk_contents("f1"), (std::vector<std::string>{"new one", "new two"}));
}

TEST_F(ChunksTest, MarkingAnErrorDropsTheChunksWithTheCount) {
  add_file("f1", "/v/a.md", {"stale words"});
  ASSERT_TRUE(db->store_chunk_embeddings("f1", {"stale words"}, {}));
  ASSERT_TRUE(db->mark_file_error("f1", "No indexable text"));
  EXPECT_EQ(raw.one("SELECT status || '|' || error_message || '|' || chunk_count FROM files WHERE id = 'f1'"),
            "error|No indexable text|0");
  EXPECT_TRUE(db->list_chunk_contents("f1")->empty());
  EXPECT_TRUE(db->keyword_search("stale", 10)->empty());
  EXPECT_TRUE(db->semantic_search("stale words", 10)->empty());  // what MCP search_vault runs
}

TEST(MatchExpression, RepeatedWordsCountOnceAndTheWordsAreCapped) {
  using db::detail::kMaxQueryTerms;
  using db::detail::match_expression;
  EXPECT_EQ(match_expression("alpha beta alpha  beta gamma"), R"("alpha" OR "beta" OR "gamma")");
  std::string many;
  std::string want;
  for (size_t i = 0; i < kMaxQueryTerms + 50; ++i) {
    const std::string word = "w" + std::to_string(i);
    many += word + " " + word + " ";
    if (i < kMaxQueryTerms) want += (want.empty() ? "\"" : " OR \"") + word + "\"";
  }
  EXPECT_EQ(match_expression(many), want);
}

TEST(MatchExpression, AVeryLongWordIsCutAtACharactersStart) {
  using db::detail::kMaxQueryWordBytes;
  using db::detail::match_expression;
  const std::string ascii(16u << 20, 'k');
  EXPECT_EQ(match_expression(ascii), "\"" + std::string(kMaxQueryWordBytes, 'k') + "\"");
  // Two-byte characters from one byte on: the cut falls inside one and moves back to its start.
  std::string wide = "a";
  while (wide.size() < kMaxQueryWordBytes + 10) wide += "\xc3\xa9";
  EXPECT_EQ(match_expression(wide), "\"" + wide.substr(0, kMaxQueryWordBytes - 1) + "\"");
  EXPECT_EQ(match_expression("short " + ascii), "\"short\" OR \"" + std::string(kMaxQueryWordBytes, 'k') + "\"");
}

TEST_F(ChunksTest, AHugeQueryAnswersWithTheSameHitsAsItsDistinctWords) {
  add_file("f1", "/v/a.md", {"the heron stands", "a kingfisher dives", "nothing here"});
  const auto wanted = contents_of(*db->keyword_search("heron kingfisher", 10));
  ASSERT_EQ(wanted.size(), 2u);
  // Two words repeated half a million times each: one OR term per distinct word reaches the engine.
  std::string huge;
  huge.reserve(16u << 20);
  for (int i = 0; i < 500000; ++i) huge += "heron kingfisher ";
  auto hits = db->keyword_search(huge, 10);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(contents_of(*hits), wanted);
  auto semantic = db->semantic_search(huge, 10);
  ASSERT_TRUE(semantic) << semantic.error();
  EXPECT_EQ(contents_of(*semantic), wanted);
}

TEST(MatchExpression, EveryWordIsALiteralString) {
  // Checked through the engine: a word is found as written, never read as an operator.
  TempDir dir;
  auto db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
  ASSERT_TRUE(db->upsert_file(file_row("f", "/v/f.md")));
  const std::vector<std::string> texts = {"alpha gamma", "beta", "say \"hi\" now", "NOT this", "near(x y)", "plain"};
  std::vector<db::ChunkRow> rows;
  for (size_t i = 0; i < texts.size(); ++i) rows.push_back({texts[i], int64_t(i), {}, {}});
  ASSERT_TRUE(db->replace_chunks("f", rows));
  struct Case {
    const char* query;
    std::vector<int64_t> chunks;
  } cases[] = {
      {"alpha beta", {0, 1}},       {"\"hi\"", {2}},          {"say\"", {2}},   {"NOT", {3}},
      {"AND OR", {}},               {"near(x", {4}},          {"gam*", {}},     {"  beta\t\n", {1}},
      {"alphas", {0}},  // the stemmer folds plurals
  };
  for (const auto& c : cases) {
    auto hits = db->keyword_search(c.query, 10);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error();
    std::vector<int64_t> got;
    for (const auto& h : *hits) {
      got.push_back(h.chunk_index);
      EXPECT_EQ(h.score, 1.0f);
    }
    EXPECT_EQ(got, c.chunks) << c.query;
  }
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto hits = db->keyword_search(blank, 10);
    ASSERT_FALSE(hits) << "query [" << blank << "]";
    EXPECT_FALSE(hits.error().empty());
  }
}

TEST_F(ChunksTest, KeywordSearchSkipsHitsOutsideTheRootsWithoutASecondQuery) {
  add_file("out", "/w/out.md", {"apple 1", "apple 2", "apple 3", "apple 4", "apple 5", "apple 6", "apple 7", "apple 8"});
  add_file("in", "/v/in.md", {"apple inside", "no match", "apple again"});
  struct Case {
    bool roots;
    size_t limit;
    size_t hits;
  } cases[] = {
      {false, 3, 3},  // no roots: the first matches in the engine's order
      {true, 2, 0},   // the 8 fetched rows all lie outside
      {true, 3, 2},   // 12 fetched: both inside matches found
      {true, 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->set_setting("vault_root", c.roots ? "/v" : ""));
    if (!c.roots) raw.exec("DELETE FROM settings WHERE key = 'vault_root'");
    auto hits = db->keyword_search("apple", c.limit);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), c.hits) << c.roots << " " << c.limit;
    for (const auto& h : *hits) EXPECT_EQ(h.file_id, c.roots ? "in" : "out");
  }
}

TEST_F(ChunksTest, HugeLimitsDoNotWrapAround) {
  add_file("f", "/v/f.md", {"word a", "word b", "word c", "word d", "word e", "word f"});
  const size_t big = size_t{1} << 62;  // four times this wraps to zero in 64 bits
  for (size_t limit : {big, big + 1, big + 2, std::numeric_limits<size_t>::max() / 3, std::numeric_limits<size_t>::max()}) {
    auto hits = db->keyword_search("word", limit);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), 6u) << limit;
  }
}

TEST_F(ChunksTest, IndexFollowsEveryChangeAsARebuildWould) {
  // A corpus changed by stores, re-stores, deletions and chunks of unknown files.
  const std::vector<std::string> words = {"river", "stone", "cloud", "apple", "orange", "rivers", "clouds",
                                          "walking", "walked", "zebra", "quartz", "night"};
  std::mt19937 rng(42);
  auto text = [&] {
    std::string t;
    for (int w = 0, n = 2 + int(rng() % 6); w < n; ++w) t += (w ? " " : "") + words[rng() % words.size()];
    return t;
  };
  for (int round = 0; round < 3; ++round) {
    for (int f = 0; f < 25; ++f) {
      const std::string id = "f" + std::to_string(f);
      if (rng() % 3 == 0) continue;
      std::vector<std::string> contents;
      for (int c = 0, n = 1 + int(rng() % 6); c < n; ++c) contents.push_back(text());
      add_file(id, "/v/" + id + ".md", contents);
    }
    for (int f = 0; f < 25; f += 4 + round) ASSERT_TRUE(db->delete_file("f" + std::to_string(f)));
    ASSERT_TRUE(db->replace_chunks("ghost" + std::to_string(round), {{text(), 0, {}, {}}}));
  }

  // Only live rows are in the index, and it agrees with its content table.
  raw.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  for (const auto& w : words)
    EXPECT_EQ(raw.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '" + w + "'"),
              raw.one("SELECT count(*) FROM chunks WHERE id IN (SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH '" +
                      w + "')"))
        << w;

  std::vector<std::string> queries = words;
  queries.insert(queries.end(), {"river stone", "walk", "apple zebra night", "\"cloud\"", "missing"});
  std::vector<std::vector<std::string>> before;
  for (const auto& q : queries) before.push_back(contents_of(*db->keyword_search(q, 1000)));
  raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')");
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(contents_of(*db->keyword_search(queries[i], 1000)), before[i]) << queries[i];
    EXPECT_FALSE(before[i].empty() && queries[i] != "missing") << queries[i];
  }
}

std::string index_triggers(Raw& raw) {
  return raw.one("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'chunks_fts_%'");
}

// Waits until the rebuild the handle started is over; it must have put the triggers in.
void await_triggers(db::Database& db, Raw& raw) {
  db.wait_for_index_rebuild();
  ASSERT_EQ(index_triggers(raw), "3");
}

// A database file as an older version left it: no triggers keep the keyword index in step with the chunks.
class OlderDatabase : public ::testing::Test {
 protected:
  OlderDatabase() {
    sqlite3_busy_timeout(raw.conn(), 60000);  // the rebuild's last steps may still run beside the checks
    db::Database::open(file, testsupport::db_options()).value();
    raw.exec("DROP TRIGGER chunks_fts_insert; DROP TRIGGER chunks_fts_delete; DROP TRIGGER chunks_fts_update;");
  }
  TempDir dir;
  const fs::path file = dir / "old.db";
  Raw raw{file};
};

TEST_F(OlderDatabase, IsBroughtInStepOnceWithoutHoldingUpTheOpen) {
  // The index rebuilt after each store, then a chunk whose rebuild failed and an index entry of a deleted chunk.
  raw.exec("INSERT INTO files(id, path, name, updated_at) VALUES ('f', '/v/f.md', 'f.md', 1)");
  raw.exec("INSERT INTO chunks(id, file_id, chunk_index, content) VALUES (3, 'f', 0, 'meadow lantern')");
  raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')");
  raw.exec("INSERT INTO chunks(id, file_id, chunk_index, content) VALUES (5, 'f', 1, 'lantern light')");
  raw.exec("INSERT INTO chunks_fts(rowid, content) VALUES (9, 'lantern ghost')");
  // Another connection holds the write lock, so the rebuild cannot run: the open must not wait for it.
  Raw writer(file);
  writer.exec("BEGIN IMMEDIATE");
  auto db = db::Database::open(file, testsupport::db_options());
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(index_triggers(raw), "0");
  // Meanwhile searches read the index the older version kept.
  auto during = (*db)->keyword_search("meadow", 10);
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(contents_of(*during), (std::vector<std::string>{"f#0:meadow lantern"}));
  writer.exec("COMMIT");

  // A store made while the rebuild may or may not have run is found either way.
  ASSERT_TRUE((*db)->upsert_file(file_row("g", "/v/g.md")).ok());
  ASSERT_TRUE((*db)->replace_chunks("g", {{"orchard lantern", 0, std::nullopt, ""}}).ok());
  EXPECT_EQ(contents_of(*(*db)->keyword_search("orchard", 10)), (std::vector<std::string>{"g#0:orchard lantern"}));

  await_triggers(**db, raw);
  auto after = (*db)->keyword_search("lantern", 10);
  ASSERT_TRUE(after) << after.error();
  auto found = contents_of(*after);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"f#0:meadow lantern", "f#1:lantern light", "g#0:orchard lantern"}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'ghost'"), "0");
  raw.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  // Later opens find the triggers and rebuild nothing: a stray entry stays where it is.
  raw.exec("INSERT INTO chunks_fts(rowid, content) VALUES (11, 'stray')");
  db::Database::open(file, testsupport::db_options()).value();
  EXPECT_EQ(raw.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'stray'"), "1");
}

TEST_F(OlderDatabase, WithoutChunksIsBroughtInStepAtOnce) {
  auto db = db::Database::open(file, testsupport::db_options());
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(index_triggers(raw), "3");
}

// A handle that goes while its rebuild waits for the write lock stops the rebuild; the next open goes on.
TEST_F(OlderDatabase, ClosingTheHandleStopsAPendingRebuild) {
  raw.exec("INSERT INTO files(id, path, name, updated_at) VALUES ('f', '/v/f.md', 'f.md', 1)");
  raw.exec("INSERT INTO chunks(id, file_id, chunk_index, content) VALUES (1, 'f', 0, 'harbour')");
  {
    Raw writer(file);
    writer.exec("BEGIN IMMEDIATE");
    db::Database::open(file, testsupport::db_options()).value();  // its rebuild is stopped when the handle goes, lock or not
    writer.exec("COMMIT");
  }
  EXPECT_EQ(index_triggers(raw), "0");
  auto db = db::Database::open(file, testsupport::db_options()).value();
  await_triggers(*db, raw);
  EXPECT_EQ(contents_of(*db->keyword_search("harbour", 10)), (std::vector<std::string>{"f#0:harbour"}));
}

// How far the rebuild's new index has come, while it is being filled.
std::optional<int64_t> rebuilt_through(Raw& raw) {
  if (raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'chunks_fts_next_done'") != "1") return std::nullopt;
  return std::stoll(raw.one("SELECT through FROM chunks_fts_next_done"));
}

// An older vault of a few thousand chunks, its index as the older version left it (rebuilt after each
// store, then a file deleted).
class OlderVault : public OlderDatabase {
 protected:
  static constexpr int kChunks = 3000;
  OlderVault() {
    raw.exec("BEGIN");
    for (int f = 0; f < 30; ++f)
      raw.exec("INSERT INTO files(id, path, name, updated_at) VALUES ('f" + std::to_string(f) + "', '/v/f" +
               std::to_string(f) + ".md', 'f" + std::to_string(f) + ".md', 1)");
    for (int c = 1; c <= kChunks; ++c)
      raw.exec("INSERT INTO chunks(id, file_id, chunk_index, content) VALUES (" + std::to_string(c) + ", 'f" +
               std::to_string(c % 30) + "', " + std::to_string(c / 30) + ", '" + text(c) + "')");
    raw.exec("COMMIT");
    raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')");
    raw.exec("DELETE FROM chunks WHERE file_id = 'f7'");
  }
  static std::string text(int c) { return "chunk" + std::to_string(c) + " " + kWords[c % kWords.size()]; }
  static inline const std::vector<std::string> kWords = {"river", "stone", "cloud", "apple", "orange", "walking"};

  db::OpenOptions small_steps{.index_rebuild_rows = 100};

  // Another connection that writes whenever it gets the lock between two steps of the rebuild, until the
  // rebuild is done: the highest chunk id the new index had reached at each of its writes.
  std::vector<int64_t> write_beside_the_rebuild(const std::function<void(Raw&, int64_t through)>& write) {
    Raw writer(file);
    std::vector<int64_t> seen;
    for (;;) {
      // Short pauses between tries: the rebuild's own wait for the lock must be able to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (sqlite3_exec(writer.conn(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) continue;
      const auto through = rebuilt_through(writer);
      const bool done = index_triggers(writer) == "3";
      if (through && !done && (seen.empty() || *through != seen.back())) {
        seen.push_back(*through);
        write(writer, seen.back());
      }
      writer.exec("COMMIT");
      if (done) return seen;
    }
  }
};

// The rebuild runs in short steps that keep their progress: other connections write between them (a
// deleted chunk leaves the new index, a new one comes into it, a changed one is indexed as changed), and
// the index is in step with the chunks at the end.
TEST_F(OlderVault, OtherConnectionsWriteBetweenTheRebuildsSteps) {
  auto db = db::Database::open(file, testsupport::db_options(small_steps));
  ASSERT_TRUE(db.ok()) << db.error();
  int next_id = kChunks + 1;
  std::vector<std::string> gone, added, changed;
  const auto seen = write_beside_the_rebuild([&](Raw& writer, int64_t through) {
    if (through < 2 || gone.size() >= 5) return;
    const std::string id = std::to_string(through - 1);
    if (writer.one("SELECT count(*) FROM chunks WHERE id IN (" + id + ", " + std::to_string(through) + ")") != "2") return;
    gone.push_back(writer.one("SELECT content FROM chunks WHERE id = " + std::to_string(through)));
    writer.exec("DELETE FROM chunks WHERE id = " + std::to_string(through));
    changed.push_back("changed" + id);
    writer.exec("UPDATE chunks SET content = '" + changed.back() + "' WHERE id = " + id);
    added.push_back("added" + std::to_string(next_id));
    writer.exec("INSERT INTO chunks(id, file_id, chunk_index, content) VALUES (" + std::to_string(next_id++) +
                ", 'f1', 1000, '" + added.back() + "')");
  });
  ASSERT_GE(seen.size(), 2u) << "no writer got in between the rebuild's steps";
  // Between steps of the filling itself, not only before and after it: no step holds the lock for it all.
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](int64_t t) { return t > 0 && t < kChunks; }), 2)
      << "the index was filled in one step";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  ASSERT_FALSE(gone.empty());

  raw.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  for (const auto& word : added) EXPECT_EQ(contents_of(*(*db)->keyword_search(word, 10)).size(), 1u) << word;
  for (const auto& word : changed) EXPECT_EQ(contents_of(*(*db)->keyword_search(word, 10)).size(), 1u) << word;
  for (const auto& content : gone) {
    const std::string word = content.substr(0, content.find(' '));
    EXPECT_TRUE((*db)->keyword_search(word, 10)->empty()) << word;
  }
  // What a full rebuild from the chunks would answer.
  std::vector<std::vector<std::string>> before;
  for (const auto& w : kWords) before.push_back(contents_of(*(*db)->keyword_search(w, 10000)));
  raw.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')");
  for (size_t i = 0; i < kWords.size(); ++i) EXPECT_EQ(contents_of(*(*db)->keyword_search(kWords[i], 10000)), before[i]);
  EXPECT_EQ(contents_of(*(*db)->keyword_search("chunk7", 10)).size(), 0u);  // the deleted file's stale entry
}

// A client that goes part-way leaves the progress of its steps: the next one goes on from there.
TEST_F(OlderVault, AHandleThatGoesPartWayLeavesItsProgress) {
  int64_t kept = 0;
  {
    auto db = db::Database::open(file, testsupport::db_options(small_steps));
    ASSERT_TRUE(db.ok()) << db.error();
    Raw writer(file);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (sqlite3_exec(writer.conn(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) continue;
      const auto through = rebuilt_through(writer);
      if (through && *through > 0) {
        kept = *through;
        break;  // the handle goes while this connection holds the lock
      }
      ASSERT_EQ(index_triggers(writer), "0") << "the rebuild ended before a step could be seen";
      writer.exec("COMMIT");
    }
    db->reset();
    writer.exec("COMMIT");
  }
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, kChunks);
  EXPECT_EQ(raw.one("SELECT through FROM chunks_fts_next_done"), std::to_string(kept));
  auto db = db::Database::open(file, testsupport::db_options(small_steps));
  ASSERT_TRUE(db.ok()) << db.error();
  const auto seen = write_beside_the_rebuild([](Raw&, int64_t) {});
  for (int64_t through : seen) EXPECT_GE(through, kept);
  raw.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_EQ(contents_of(*(*db)->keyword_search("chunk2999", 10)).size(), 1u);
}

TEST(SearchHitJson, FieldsInOrderWithTheShortestFloat) {
  db::SearchHit keyword{"f1", "a \"b\".md", 3, "line\nnext\t\x01", 1.0f, std::nullopt};
  db::SearchHit semantic{"f2", "c.md", 0, "text", 0.1f, std::string("Intro")};
  struct Case {
    db::SearchHit hit;
    const char* json;
  } cases[] = {
      {keyword,
       R"({"file_id":"f1","file_name":"a \"b\".md","chunk_index":3,"content":"line\nnext\t\u0001","score":1.0,"heading_path":null})"},
      {semantic, R"({"file_id":"f2","file_name":"c.md","chunk_index":0,"content":"text","score":0.1,"heading_path":"Intro"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::to_json(c.hit), c.json);
  struct Score {
    float value;
    const char* text;
  } scores[] = {{0.843f, "0.843"}, {-0.25f, "-0.25"}, {0.0f, "0.0"}, {1e-8f, "1e-08"},
                {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& s : scores) {
    db::SearchHit h = semantic;
    h.score = s.value;
    const std::string json = db::to_json(h);
    EXPECT_NE(json.find(std::string("\"score\":") + s.text + ","), std::string::npos) << json;
  }
  EXPECT_EQ(db::to_json(std::vector<db::SearchHit>{}), "[]");
  EXPECT_EQ(db::to_json(std::vector<db::SearchHit>{keyword, semantic}),
            "[" + db::to_json(keyword) + "," + db::to_json(semantic) + "]");
}
