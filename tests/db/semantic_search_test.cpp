#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/vector_store.h"
#include "indexer/embedder.h"
#include "support/fresh_process.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "support/text_embedder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace fs = std::filesystem;
namespace emb = indexer::embedder;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ------------------------------------------------------------ the straightforward algorithm

float cosine(const std::vector<float>& q, const std::vector<float>& e) {
  if (q.empty() || q.size() != e.size()) return 0.0f;
  float dot = 0.0f, ee = 0.0f, qq = 0.0f;
  for (size_t i = 0; i < e.size(); ++i) dot += e[i] * q[i];
  for (float x : e) ee += x * x;
  for (float x : q) qq += x * x;
  if (ee == 0.0f || qq == 0.0f) return 0.0f;
  return dot / (std::sqrt(ee) * std::sqrt(qq));
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Every row read and scored, then a stable sort.
util::Result<std::vector<db::SearchHit>> plain_scan(const fs::path& file, const std::vector<fs::path>& roots,
                                                     const std::vector<float>& q) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn,
                     "SELECT c.file_id, f.name, c.chunk_index, c.content, c.heading_path, c.embedding, f.path\n"
                     "FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.embedding IS NOT NULL",
                     -1, &st, nullptr);
  std::vector<db::SearchHit> hits;
  std::string error;
  while (error.empty() && sqlite3_step(st) == SQLITE_ROW) {
    const int want[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, -1, SQLITE_BLOB, SQLITE_TEXT};
    for (int i = 0; i < 7 && error.empty(); ++i) {
      const int t = sqlite3_column_type(st, i);
      const bool ok = want[i] == -1 ? (t == SQLITE_NULL || t == SQLITE_TEXT) : t == want[i];
      if (!ok)
        error = std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(i) +
                ", name: " + sqlite3_column_name(st, i);
    }
    if (!error.empty()) break;
    auto text = [&](int i) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), size_t(sqlite3_column_bytes(st, i)));
    };
    const std::string path = text(6);
    if (!roots.empty() &&
        std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) { return db::path_under_vault(path, r); }))
      continue;
    const std::string bytes(static_cast<const char*>(sqlite3_column_blob(st, 5)), size_t(sqlite3_column_bytes(st, 5)));
    db::SearchHit h{text(0), text(1), sqlite3_column_int64(st, 2), text(3), cosine(q, emb::bytes_to_embedding(bytes)),
                    std::nullopt};
    if (sqlite3_column_type(st, 4) == SQLITE_TEXT) h.heading_path = text(4);
    hits.push_back(std::move(h));
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  if (!error.empty()) return util::err(error);

  // Higher first; scores that are not numbers after all numbers; ties keep row order.
  std::stable_sort(hits.begin(), hits.end(), [](const db::SearchHit& a, const db::SearchHit& b) {
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
  return hits;
}

// Keyword hits alone when the best semantic hit is weak; else keyword hits, then unseen semantic hits, cut.
std::vector<db::SearchHit> plain_merge(const std::vector<db::SearchHit>& hits, const std::vector<db::SearchHit>& keyword,
                                       size_t limit) {
  if (!keyword.empty() && (hits.empty() || hits.front().score < 0.18f)) return keyword;
  std::vector<db::SearchHit> merged = keyword;
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& h : keyword) seen.emplace(h.file_id, h.chunk_index);
  for (const auto& h : hits)
    if (seen.emplace(h.file_id, h.chunk_index).second) merged.push_back(h);
  if (merged.size() > limit) merged.resize(limit);
  return merged;
}

util::Result<std::vector<db::SearchHit>> plain_semantic(const fs::path& file, const std::vector<fs::path>& roots,
                                                         const std::vector<db::SearchHit>& keyword,
                                                         const std::vector<float>& q, size_t limit) {
  auto hits = plain_scan(file, roots, q);
  if (!hits) return std::move(hits).take_error();
  return plain_merge(*hits, keyword, limit);
}

std::string describe(const std::vector<db::SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    uint32_t bits;
    std::memcpy(&bits, &h.score, 4);
    out += h.file_id + "/" + h.file_name + "#" + std::to_string(h.chunk_index) + " " + h.content + " [" +
           h.heading_path.value_or("-") + "] " + std::to_string(bits) + "\n";
  }
  return out;
}

std::string embedding_bytes(const std::vector<float>& v) { return emb::embedding_to_bytes(v); }

db::VaultFile file_row(const std::string& id, const std::string& path) {
  db::VaultFile f;
  f.id = id;
  f.path = path;
  f.name = fs::path(path).filename().string();
  f.status = db::FileStatus::Indexed;
  f.updated_at = 1;
  return f;
}

void raw_exec(const fs::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(file.c_str(), &conn);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
  sqlite3_free(error);
  sqlite3_close(conn);
}

class SemanticTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "v.db";
  bool can_fill_disk = (testsupport::full_disk::install(), true);  // before the database opens
  db::DatabasePtr db = db::Database::open(file).value();

  void store(const std::string& id, const std::string& path, const std::vector<std::vector<float>>& vectors) {
    ASSERT_TRUE(db->upsert_file(file_row(id, path)));
    std::vector<db::ChunkRow> rows;
    for (size_t i = 0; i < vectors.size(); ++i)
      rows.push_back({id + " text " + std::to_string(i), int64_t(i), i % 2 ? std::optional<std::string>("H") : std::nullopt,
                      embedding_bytes(vectors[i])});
    ASSERT_TRUE(db->replace_chunks(id, rows));
  }
};

}  // namespace

TEST_F(SemanticTest, FastScanGivesExactlyWhatTheStraightforwardAlgorithmGives) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  auto random_vector = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
  };
  // Few distinct vectors, so that many scores tie exactly; and the odd ones a foreign writer could leave.
  std::vector<std::vector<float>> pool;
  for (int i = 0; i < 5; ++i) pool.push_back(random_vector(384));
  pool.push_back(std::vector<float>(384, 0.0f));
  pool.push_back(random_vector(384));
  pool.back()[17] = kNaN;
  pool.push_back(random_vector(383));
  pool.push_back(std::vector<float>(384, 1e30f));  // sums overflow to infinity

  for (int f = 0; f < 40; ++f) {
    const std::string id = "file" + std::to_string(f);
    const std::string path = (f % 5 == 4 ? "/w/" : "/v/") + id + ".md";
    std::vector<std::vector<float>> vectors;
    for (int c = 0, n = 1 + int(rng() % 12); c < n; ++c) vectors.push_back(pool[rng() % pool.size()]);
    store(id, path, vectors);
  }
  ASSERT_TRUE(db->replace_chunks("ghost", {{"no file row", 0, {}, embedding_bytes(pool[0])}}));
  raw_exec(file, "UPDATE chunks SET embedding = NULL WHERE id % 11 = 0");
  raw_exec(file, "UPDATE chunks SET embedding = x'' WHERE id % 13 = 0");
  // Rows repeating a (file, chunk) pair: the merge drops repeats, so fewer candidates would not do.
  raw_exec(file, "INSERT INTO chunks(file_id, chunk_index, content, embedding) "
                 "SELECT file_id, chunk_index, 'again ' || content, embedding FROM chunks WHERE id % 3 = 0");

  std::vector<std::vector<float>> queries = {pool[0], pool[3], pool[5], pool[6], pool[7], random_vector(384), {}};
  std::vector<std::vector<db::SearchHit>> keyword_lists = {
      {},
      {{"file1", "file1.md", 0, "file1 text 0", 1.0f, std::nullopt},
       {"file2", "file2.md", 1, "file2 text 1", 1.0f, std::string("H")},
       {"nowhere", "n.md", 0, "not stored", 1.0f, std::nullopt}},
  };
  const size_t limits[] = {0, 1, 2, 5, 17, 60, 1000, std::numeric_limits<size_t>::max()};
  int compared = 0;
  for (bool roots : {false, true}) {
    if (roots) {
      ASSERT_TRUE(db->set_setting("vault_root", "/v"));
    }
    const auto root_list = db->indexed_roots();
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      auto scanned = plain_scan(file, root_list, queries[qi]);
      ASSERT_TRUE(scanned) << scanned.error();
      for (const auto& keyword : keyword_lists)
        for (size_t limit : limits) {
          auto got = db->merge_semantic(keyword, queries[qi], limit);
          ASSERT_TRUE(got) << got.error();
          EXPECT_EQ(describe(*got), describe(plain_merge(*scanned, keyword, limit)))
              << "roots " << roots << " query " << qi << " keyword hits " << keyword.size() << " limit " << limit;
          ++compared;
        }
    }
  }
  EXPECT_GT(compared, 0);
}

TEST_F(SemanticTest, MergeRules) {
  // Query (1, 0, ...): a chunk's score is its first value over its length.
  auto unit = [](float first) {
    std::vector<float> v(384, 0.0f);
    v[0] = first;
    v[1] = std::sqrt(1.0f - first * first);
    return v;
  };
  const std::vector<float> q = unit(1.0f);
  const db::SearchHit kw{"k", "k.md", 0, "keyword", 1.0f, std::nullopt};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> chunks;
    std::vector<db::SearchHit> keyword;
    size_t limit;
    std::vector<std::string> want;  // "file#chunk"
  } cases[] = {
      {"low best score: keyword hits alone", {unit(0.17f), unit(0.1f)}, {kw}, 5, {"k#0"}},
      {"good best score: keyword hits first", {unit(0.1f), unit(0.5f)}, {kw}, 5, {"k#0", "s#1", "s#0"}},
      {"no keyword hits: best semantic hits even when low", {unit(0.1f), unit(0.17f), unit(-1.0f)}, {}, 2, {"s#1", "s#0"}},
      {"a keyword hit is not repeated", {unit(0.9f), unit(0.8f)}, {{"s", "s.md", 0, "keyword", 1.0f, std::nullopt}}, 5,
       {"s#0", "s#1"}},
      {"no semantic hit at all", {}, {kw}, 5, {"k#0"}},
      {"a best score that is not a number merges", {std::vector<float>(384, kNaN)}, {kw}, 5, {"k#0", "s#0"}},
      {"cut to the limit", {unit(0.9f), unit(0.8f)}, {kw}, 2, {"k#0", "s#0"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->delete_file("s"));
    if (!c.chunks.empty()) store("s", "/v/s.md", c.chunks);
    auto got = db->merge_semantic(c.keyword, q, c.limit);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    std::vector<std::string> ids;
    for (const auto& h : *got) ids.push_back(h.file_id + "#" + std::to_string(h.chunk_index));
    EXPECT_EQ(ids, c.want) << c.name;
    for (const auto& h : *got) {
      if (h.content == "keyword") continue;
      const float want = cosine(q, c.chunks[size_t(h.chunk_index)]);
      EXPECT_TRUE(h.score == want || (std::isnan(h.score) && std::isnan(want))) << c.name;
    }
  }
}

TEST_F(SemanticTest, AnUnreadableRowFailsTheSearchAsTheStraightforwardReadDoes) {
  struct Case {
    const char* sql;
    const char* error;  // nullptr: the search succeeds
  } cases[] = {
      {"UPDATE chunks SET content = x'41' WHERE chunk_index = 1", "Invalid column type Blob at index: 3, name: content"},
      {"UPDATE chunks SET chunk_index = 1.5 WHERE chunk_index = 1", "Invalid column type Real at index: 2, name: chunk_index"},
      {"UPDATE chunks SET heading_path = x'07' WHERE chunk_index = 1", "Invalid column type Blob at index: 4, name: heading_path"},
      {"UPDATE chunks SET embedding = 'text' WHERE chunk_index = 1", "Invalid column type Text at index: 5, name: embedding"},
      {"UPDATE files SET name = x'00'", "Invalid column type Blob at index: 1, name: name"},
      {"UPDATE files SET path = 12", nullptr},  // stored as text
      {"UPDATE files SET path = x'2f76'", "Invalid column type Blob at index: 6, name: path"},
      // Ids compare by storage class: a blob id joins only a blob id with the same bytes.
      {"UPDATE chunks SET file_id = CAST(file_id AS BLOB)", nullptr},
      {"UPDATE chunks SET file_id = CAST(file_id AS BLOB); UPDATE files SET id = CAST(id AS BLOB)",
       "Invalid column type Blob at index: 0, name: file_id"},
      {"UPDATE files SET id = NULL", nullptr},
  };
  for (const auto& c : cases) {
    raw_exec(file, "DELETE FROM chunks; DELETE FROM files");
    store("a", "/v/a.md", {std::vector<float>(384, 0.5f), std::vector<float>(384, 0.25f)});
    raw_exec(file, c.sql);
    auto want = plain_semantic(file, {}, {}, std::vector<float>(384, 1.0f), 5);
    auto got = db->merge_semantic({}, std::vector<float>(384, 1.0f), 5);
    ASSERT_EQ(bool(want), c.error == nullptr) << c.sql;
    ASSERT_EQ(bool(got), c.error == nullptr) << c.sql;
    if (c.error) {
      EXPECT_EQ(got.error(), want.error()) << c.sql;
      EXPECT_EQ(got.error(), c.error) << c.sql;
    } else {
      EXPECT_EQ(describe(*got), describe(*want)) << c.sql;
    }
  }
}

TEST(SemanticSearch, BeforeTheModelLoadsOnlyKeywordHitsComeBack) {
  testsupport::in_fresh_process([] {
    TempDir dir;
    ScopedEnv home("HOME", (dir.path() / "home").c_str());
    auto db = db::Database::open(dir / "v.db").value();
    ASSERT_TRUE(db->upsert_file(file_row("a", "/v/a.md")));
    ASSERT_TRUE(db->store_chunk_embeddings("a", {"red car engine", "apple juice", "car wheel"}, {}));
    for (const char* query : {"car", "nothing matches", "   "}) {
      auto keyword = db->keyword_search(query, 5);
      auto semantic = db->semantic_search(query, 5);
      ASSERT_TRUE(semantic) << semantic.error();
      EXPECT_EQ(*semantic, keyword ? *keyword : std::vector<db::SearchHit>()) << query;
    }
    EXPECT_EQ(testsupport::embedder()->model(), nullptr);  // searching never loads it
  });
}

TEST(SemanticSearch, WithTheModelRelatedTextsRankFirst) {
  testsupport::in_fresh_process([] {
    TempDir dir;
    ScopedEnv home("HOME", (dir.path() / "home").c_str());
    testsupport::install_tiny_model();
    testing::internal::CaptureStderr();
    ASSERT_NE(testsupport::embedder()->try_init(), nullptr);
    testing::internal::GetCapturedStderr();

    auto db = db::Database::open(dir / "v.db").value();
    ASSERT_TRUE(db->upsert_file(file_row("pets", "/v/pets.md")));
    ASSERT_TRUE(db->upsert_file(file_row("cars", "/v/cars.md")));
    ASSERT_TRUE(db->upsert_file(file_row("food", "/v/food.md")));
    ASSERT_TRUE(db->store_chunk_embeddings("cars", {"fuel for the truck engine", "the garage"}, {std::string("Cars")}));
    ASSERT_TRUE(db->store_chunk_embeddings("food", {"sweet apple juice"}, {}));
    ASSERT_TRUE(db->store_chunk_embeddings("pets", {"my dog has a fluffy tail"}, {}));

    // No word in common with the pet note, yet it comes first.
    auto hits = db->semantic_search("puppy kitten", 3);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].file_id, "pets");
    EXPECT_GT((*hits)[0].score, (*hits)[1].score);
    EXPECT_LT((*hits)[0].score, 1.0f);

    // A keyword hit comes first with score 1 and is not listed again.
    hits = db->semantic_search("truck", 10);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 4u);
    EXPECT_EQ((*hits)[0].content, "fuel for the truck engine");
    EXPECT_EQ((*hits)[0].score, 1.0f);
    EXPECT_EQ((*hits)[0].heading_path, std::optional<std::string>("Cars"));
    for (size_t i = 1; i < hits->size(); ++i) EXPECT_NE((*hits)[i].content, "fuel for the truck engine");

    // A blank query embeds to zeros: the first chunks in row order, each scoring 0.
    hits = db->semantic_search("   ", 2);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].content, "fuel for the truck engine");
    EXPECT_EQ((*hits)[1].content, "the garage");
    for (const auto& h : *hits) EXPECT_EQ(h.score, 0.0f);
  });
}

TEST_F(SemanticTest, ACopyKeptInStepAcrossOthersWritesGivesWhatTheStraightforwardAlgorithmGives) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(384);
    for (float& x : v) x = normal(rng);
    return v;
  };
  std::vector<std::vector<float>> pool;
  for (int i = 0; i < 6; ++i) pool.push_back(random_vector());
  auto vectors = [&](int n) {
    std::vector<std::vector<float>> out;
    for (int c = 0; c < n; ++c) out.push_back(pool[rng() % pool.size()]);
    return out;
  };
  for (int f = 0; f < 12; ++f) store("file" + std::to_string(f), (f % 4 == 3 ? "/w/f" : "/v/f") + std::to_string(f) + ".md", vectors(6));
  ASSERT_TRUE(db->replace_chunks("ghost", {{"no file row yet", 0, {}, embedding_bytes(pool[1])}}));

  // Another connection to the same file, as a second process has it.
  auto other = db::Database::open(file).value();
  auto other_store = [&](const std::string& id, const std::string& path, int n) {
    ASSERT_TRUE(other->upsert_file(file_row(id, path)));
    std::vector<db::ChunkRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back({id + " again " + std::to_string(i), i, {}, embedding_bytes(pool[rng() % pool.size()])});
    ASSERT_TRUE(other->replace_chunks(id, rows));
  };
  // Rows enough for several scanning threads, written straight into the table.
  const std::string many = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
                           "INSERT INTO chunks(file_id, chunk_index, content, embedding) "
                           "SELECT 'bulk', i, 'bulk ' || i, (SELECT embedding FROM chunks WHERE file_id = 'file' || (i % 12) "
                           "AND chunk_index = i % 6) FROM n";

  struct Step {
    const char* name;
    std::function<void()> write;
  } steps[] = {
      {"nothing changed", [] {}},
      {"new files by the other connection", [&] { other_store("new1", "/v/new1.md", 5), other_store("new2", "/v/new2.md", 3); }},
      {"a file re-stored by the other connection", [&] { other_store("file2", "/v/f2.md", 2); }},
      {"a file deleted by the other connection", [&] { ASSERT_TRUE(other->delete_file("file5")); }},
      {"a file deleted here", [&] { ASSERT_TRUE(db->delete_file("file6")); }},
      {"a file stored here", [&] { store("here", "/v/here.md", vectors(4)); }},
      {"writes here that roll back", [&] {
         testsupport::full_disk::Scoped full;
         EXPECT_FALSE(db->replace_chunks("file0", {{"never stored", 0, {}, embedding_bytes(pool[2])}}));
         EXPECT_FALSE(db->delete_file("file4"));
       }},
      {"the missing file row appears", [&] { raw_exec(file, "INSERT INTO files(id, path, name, updated_at) VALUES ('ghost', '/v/g.md', 'g.md', 1)"); }},
      {"a file moves out of the roots", [&] { raw_exec(file, "UPDATE files SET path = '/elsewhere/f1.md' WHERE id = 'file1'"); }},
      {"embeddings changed in place", [&] { raw_exec(file, "UPDATE chunks SET embedding = (SELECT embedding FROM chunks WHERE file_id = 'new1' AND chunk_index = 0) WHERE id % 4 = 1"); }},
      {"embeddings removed and cut short", [&] { raw_exec(file, "UPDATE chunks SET embedding = NULL WHERE id % 7 = 0; UPDATE chunks SET embedding = substr(embedding, 1, 8) WHERE id % 9 = 0"); }},
      {"a chunk inserted below the highest id", [&] { raw_exec(file, "INSERT INTO chunks(id, file_id, chunk_index, content, embedding) SELECT 1000000, 'file0', 9, 'high', embedding FROM chunks WHERE file_id = 'file0' AND chunk_index = 0; "
                                                                  "INSERT INTO chunks(id, file_id, chunk_index, content, embedding) SELECT 33, 'file0', 8, 'low', embedding FROM chunks WHERE file_id = 'file0' AND chunk_index = 0"); }},
      {"many rows added", [&] { raw_exec(file, "INSERT INTO files(id, path, name, updated_at) VALUES ('bulk', '/v/bulk.md', 'bulk.md', 1); " + many); }},
      {"many rows changed, past the log's memory", [&] { for (int i = 0; i < 2; ++i) raw_exec(file, "UPDATE chunks SET token_count = " + std::to_string(i) + " WHERE file_id = 'bulk'"); }},
      {"most rows deleted", [&] { raw_exec(file, "DELETE FROM chunks WHERE file_id = 'bulk' AND chunk_index % 10 <> 0"); }},
      {"an unreadable row", [&] { raw_exec(file, "UPDATE chunks SET content = x'41' WHERE file_id = 'file3' AND chunk_index = 1"); }},
      {"and read again", [&] { raw_exec(file, "UPDATE chunks SET content = 'fine' WHERE file_id = 'file3' AND chunk_index = 1"); }},
  };
  ASSERT_TRUE(db->set_setting("vault_root", "/v"));
  const std::vector<std::vector<float>> queries = {pool[0], pool[4], random_vector()};
  for (const auto& step : steps) {
    step.write();
    for (bool roots : {true, false}) {
      if (!roots) ASSERT_TRUE(db->set_setting("vault_root", ""));
      const auto root_list = db->indexed_roots();
      for (const auto& q : queries) {
        auto scanned = plain_scan(file, root_list, q);
        for (size_t limit : {size_t{1}, size_t{7}, size_t{100}}) {
          auto got = db->merge_semantic({}, q, limit);
          ASSERT_EQ(bool(got), bool(scanned)) << step.name << ": " << (got ? "" : got.error());
          if (!scanned) {
            EXPECT_EQ(got.error(), scanned.error()) << step.name;
            continue;
          }
          EXPECT_EQ(describe(*got), describe(plain_merge(*scanned, {}, limit)))
              << step.name << " roots " << roots << " limit " << limit;
        }
      }
      if (!roots) ASSERT_TRUE(db->set_setting("vault_root", "/v"));
    }
  }
}

// ------------------------------------------------------------ the copy shared between processes

namespace {

using db::detail::VectorStore;

struct CopyState {
  bool usable = false;
  uint32_t busy = 0;
  uint64_t valid = 0, epoch = 0;
};

// What the shared file says, read as another process would.
CopyState copy_state(const fs::path& database) {
  CopyState s;
  auto store = VectorStore::open_shared(db::detail::vector_file_for(database));
  if (!store || !store->lock(false, true)) return s;
  s.usable = store->refresh();
  if (s.usable) {
    s.busy = store->header().busy;
    s.valid = store->header().valid;
    s.epoch = store->header().epoch;
  }
  store->unlock();
  return s;
}

std::vector<std::vector<float>> vector_pool(std::mt19937& rng, int n) {
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> pool(size_t(n), std::vector<float>(384));
  for (auto& v : pool)
    for (float& x : v) x = normal(rng);
  return pool;
}

// Every query and limit through `who` gives what the straightforward algorithm gives on the file.
void expect_plain_results(db::Database& who, const fs::path& file, const std::vector<std::vector<float>>& queries,
                          const std::string& step) {
  const auto roots = who.indexed_roots();
  for (const auto& q : queries) {
    auto scanned = plain_scan(file, roots, q);
    ASSERT_TRUE(scanned) << step << ": " << scanned.error();
    for (size_t limit : {size_t{1}, size_t{9}, size_t{500}}) {
      auto got = who.merge_semantic({}, q, limit);
      ASSERT_TRUE(got) << step << ": " << got.error();
      EXPECT_EQ(describe(*got), describe(plain_merge(*scanned, {}, limit))) << step << " limit " << limit;
    }
  }
}

}  // namespace

TEST_F(SemanticTest, HandlesOnOneFileShareOneCopyAndEachSeesTheOthersWrites) {
  std::mt19937 rng(5);
  const auto pool = vector_pool(rng, 5);
  auto some = [&](int n) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i) out.push_back(pool[rng() % pool.size()]);
    return out;
  };
  for (int f = 0; f < 30; ++f) store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", some(1 + f % 7));
  ASSERT_TRUE(db->set_setting("vault_root", "/v"));
  const std::vector<std::vector<float>> queries = {pool[0], pool[2], vector_pool(rng, 1)[0]};

  // One search loads the copy; from then on neither handle loads it again.
  ASSERT_TRUE(db->merge_semantic({}, queries[0], 3));
  ASSERT_TRUE(db->search_copy_shared());
  const CopyState loaded = copy_state(file);
  ASSERT_TRUE(loaded.usable && loaded.valid && !loaded.busy);
  expect_plain_results(*db, file, queries, "first load");

  // A second handle on the file, with its own connection and file lock, as another process has them.
  auto other = db::Database::open(file).value();
  auto other_store = [&](const std::string& id, int n) {
    ASSERT_TRUE(other->upsert_file(file_row(id, "/v/" + id + ".md")));
    std::vector<db::ChunkRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back({id + " other " + std::to_string(i), i, {}, embedding_bytes(pool[rng() % 5])});
    ASSERT_TRUE(other->replace_chunks(id, rows));
  };
  struct Step {
    const char* name;
    std::function<void()> write;
  } steps[] = {
      {"nothing written", [] {}},
      {"the other handle stores files", [&] { other_store("o1", 4), other_store("o2", 40); }},
      {"this handle stores a file", [&] { store("here", "/v/here.md", some(3)); }},
      {"the other handle re-stores a file", [&] { other_store("f3", 2); }},
      {"this handle deletes a file", [&] { ASSERT_TRUE(db->delete_file("f4")); }},
      {"the other handle deletes one", [&] { ASSERT_TRUE(other->delete_file("o1")); }},
      {"a file moves out of the roots", [&] { raw_exec(file, "UPDATE files SET path = '/w/f5.md' WHERE id = 'f5'"); }},
      {"embeddings change in place", [&] { raw_exec(file, "UPDATE chunks SET embedding = substr(embedding, 1, 40) WHERE id % 5 = 0"); }},
  };
  for (const auto& step : steps) {
    step.write();
    expect_plain_results(*other, file, queries, std::string(step.name) + ", searched by the other handle");
    expect_plain_results(*db, file, queries, std::string(step.name) + ", searched here");
  }
  EXPECT_TRUE(other->search_copy_shared());
  // Both kept the one copy in step by catching up: nobody loaded it again.
  EXPECT_EQ(copy_state(file).epoch, loaded.epoch);
}

// The load at start-up reads the table on its own connection in large runs of the file and writes the
// copy a run of blocks at a time: rows enough for several runs, with files and rows interleaved on disk.
TEST_F(SemanticTest, ACopyLoadedInTheBackgroundGivesWhatTheStraightforwardAlgorithmGives) {
  std::mt19937 rng(21);
  const auto pool = vector_pool(rng, 6);
  for (int f = 0; f < 12; ++f) {
    std::vector<std::vector<float>> vectors;
    for (int c = 0; c < 1 + f * 97 % 1000; ++c) vectors.push_back(pool[rng() % pool.size()]);
    store("f" + std::to_string(f), (f % 5 == 4 ? "/w/f" : "/v/f") + std::to_string(f) + ".md", vectors);
  }
  raw_exec(file, "UPDATE chunks SET embedding = substr(embedding, 1, 12) WHERE id % 301 = 0");
  ASSERT_TRUE(db->set_setting("vault_root", "/v"));
  const std::vector<std::vector<float>> queries = {pool[1], pool[5], vector_pool(rng, 1)[0]};

  for (const char* step : {"no copy on disk: a full load", "the copy on disk: mapped as it is"}) {
    auto opened = db::Database::open(file).value();
    opened->load_search_copy_in_background();
    opened->wait_for_search_copy();
    EXPECT_TRUE(opened->search_copy_shared()) << step;
    expect_plain_results(*opened, file, queries, step);
    const CopyState state = copy_state(file);
    EXPECT_TRUE(state.valid && !state.busy) << step;
  }
}

TEST_F(SemanticTest, ACopyLeftHalfWrittenByAKilledWriterIsLoadedAgain) {
  std::mt19937 rng(9);
  const auto pool = vector_pool(rng, 4);
  for (int f = 0; f < 40; ++f) {
    std::vector<std::vector<float>> vectors;
    for (int c = 0; c < 50; ++c) vectors.push_back(pool[size_t(f + c) % pool.size()]);
    store("f" + std::to_string(f), "/v/f" + std::to_string(f) + ".md", vectors);
  }
  const std::vector<std::vector<float>> queries = {pool[1], pool[3]};
  expect_plain_results(*db, file, queries, "first load");

  // A writer that keeps changing every embedding and bringing the copy in step, killed while it writes.
  auto watcher = VectorStore::open_shared(db::detail::vector_file_for(file));
  ASSERT_TRUE(watcher && watcher->lock(false, true) && watcher->refresh());
  watcher->unlock();
  const volatile uint32_t& busy = watcher->header().busy;
  CopyState left;
  for (int attempt = 0; !left.busy; ++attempt) {
    ASSERT_LT(attempt, 100) << "the writer was never caught inside a write";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto writer = db::Database::open(file).value();
      for (int round = 0;; ++round) {
        raw_exec(file, "UPDATE chunks SET embedding = (SELECT embedding FROM chunks WHERE id = " +
                           std::to_string(1 + round % 7) + ")");
        (void)writer->merge_semantic({}, pool[0], 1);
      }
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!busy && waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    left = copy_state(file);  // the write may have ended before the signal landed: then try again
  }
  ASSERT_TRUE(left.usable);

  expect_plain_results(*db, file, queries, "after the writer died");
  const CopyState after = copy_state(file);
  EXPECT_FALSE(after.busy);
  EXPECT_TRUE(after.valid);
  EXPECT_GT(after.epoch, left.epoch) << "loaded again from the database";
}

TEST(SemanticSearchCopy, WhereNoCopyCanBeSharedEachProcessKeepsItsOwn) {
  struct Case {
    const char* name;
    size_t rows_before, rows_after;  // stored before the first search, and added before the second
    bool folder_in_the_way;          // the shared file's name is taken by a folder
    bool limit_before;               // the file size limit (a full disk) holds from the first search on
  } cases[] = {
      {"the shared file cannot be opened", 300, 300, true, false},
      {"no room for the copy", 3000, 0, false, true},
      {"no room for the copy to grow", 100, 3000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::in_fresh_process([&] {
      TempDir dir;
      const fs::path file = dir / "v.db";
      auto db = db::Database::open(file).value();
      std::mt19937 rng(3);
      const auto pool = vector_pool(rng, 3);
      // Rows come from another connection, as from another process, whose writes leave the copy alone.
      auto writer = db::Database::open(file).value();
      auto add = [&](const std::string& id, size_t n) {
        ASSERT_TRUE(writer->upsert_file(file_row(id, "/v/" + id + ".md")));
        std::vector<db::ChunkRow> rows;
        for (size_t i = 0; i < n; ++i) rows.push_back({id + " " + std::to_string(i), int64_t(i), {}, embedding_bytes(pool[i % 3])});
        ASSERT_TRUE(writer->replace_chunks(id, rows));
      };
      add("a", c.rows_before);
      if (c.folder_in_the_way) fs::create_directory(db::detail::vector_file_for(file));
      // A full disk, as this process sees it: the shared file may not grow past its size now (the
      // database files are only read from here on).
      auto fill_disk = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        std::error_code ec;
        const uintmax_t size = fs::file_size(db::detail::vector_file_for(file), ec);
        const rlimit limit{rlim_t((ec ? 0 : size) + 65536), rlim_t((ec ? 0 : size) + 65536)};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      };
      if (c.limit_before) fill_disk();
      const std::vector<std::vector<float>> queries = {pool[0], pool[2]};
      expect_plain_results(*db, file, queries, "first search");
      if (c.rows_after) {
        add("b", c.rows_after);
        if (!c.limit_before && !c.folder_in_the_way) {
          EXPECT_TRUE(db->search_copy_shared());
          fill_disk();
        }
        expect_plain_results(*db, file, queries, "after more rows");
      }
      EXPECT_FALSE(db->search_copy_shared());
      EXPECT_FALSE(copy_state(file).valid) << "no other process may take a part-written copy for whole";
    });
  }
}
