/*
 * These tests hold the database's semantic search to the plain algorithm of semantic_reference.h
 * or to answers written out by hand. The randomized ones fill the fixture's file, scan it with
 * plain_scan, and compare merge_semantic with plain_merge through describe, so that order, text,
 * heading and score bits must all agree. Writes come through the fixture's database, a second one
 * on the same file, or raw SQL. The two tests that go through semantic_search run in fresh
 * processes, because they depend on whether a model is loaded.
 */
#include "semantic_reference.h"
#include "support/text_embedder.h"

using namespace semantic_reference;

TEST_F(SemanticTest, FastScanGivesExactlyWhatTheStraightforwardAlgorithmGives) {
  // A fixed seed repeats the same data on each run; adding or moving a draw changes everything
  // drawn after it.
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
  // Has length 0, so it scores 0 against every query.
  pool.push_back(std::vector<float>(384, 0.0f));
  pool.push_back(random_vector(384));
  pool.back()[17] = kNaN;
  // One value short: it scores 0 against the queries of 384 values, and is itself used below as a
  // query that only chunks of its own length can match.
  pool.push_back(random_vector(383));
  pool.push_back(std::vector<float>(384, 1e30f));  // sums overflow to infinity

  for (int f = 0; f < 40; ++f) {
    const std::string id = "file" + std::to_string(f);
    // Every fifth file, 8 of the 40, lies under /w, so that the root "/v" set later has something
    // to leave out.
    const std::string path = (f % 5 == 4 ? "/w/" : "/v/") + id + ".md";
    std::vector<std::vector<float>> vectors;
    // The count is drawn once, in the loop's first part, and gives each file 1 to 12 chunks.
    for (int c = 0, n = 1 + int(rng() % 12); c < n; ++c) vectors.push_back(pool[rng() % pool.size()]);
    store(id, path, vectors);
  }
  // This chunk equals the first query and would rank at the top, but without a file row it must
  // not appear.
  ASSERT_TRUE(db->replace_chunks("ghost", {{"no file row", 0, {}, embedding_bytes(pool[0])}}));
  // A NULL embedding takes the row out of the search, while the empty blob set next keeps it in
  // with score 0. A row whose id divides by both 11 and 13 ends with the empty blob.
  raw_exec(file, "UPDATE chunks SET embedding = NULL WHERE id % 11 = 0");
  raw_exec(file, "UPDATE chunks SET embedding = x'' WHERE id % 13 = 0");
  // Rows repeating a (file, chunk) pair: the merge drops repeats, so fewer candidates would not do.
  raw_exec(file, "INSERT INTO chunks(file_id, chunk_index, content, embedding) "
                 "SELECT file_id, chunk_index, 'again ' || content, embedding FROM chunks WHERE id % 3 = 0");

  // The all-zero and the empty query score 0 everywhere, so their results show row order alone.
  // The query holding a NaN gives NaN for the chunks of 384 values, except the all-zero one, which
  // scores 0.
  std::vector<std::vector<float>> queries = {pool[0], pool[3], pool[5], pool[6], pool[7], random_vector(384), {}};
  // The last keyword hit matches no stored chunk, so it takes up a place without hiding a semantic
  // hit.
  std::vector<std::vector<db::SearchHit>> keyword_lists = {
      {},
      {{"file1", "file1.md", 0, "file1 text 0", 1.0f, std::nullopt},
       {"file2", "file2.md", 1, "file2 text 1", 1.0f, std::string("H")},
       {"nowhere", "n.md", 0, "not stored", 1.0f, std::nullopt}},
  };
  // Zero must give an empty list wherever the merge is reached, and the largest value would wrap
  // around in a sum such as limit plus keyword hits.
  const size_t limits[] = {0, 1, 2, 5, 17, 60, 1000, std::numeric_limits<size_t>::max()};
  int compared = 0;
  // The run without roots has to come first, because the setting stays in the database once it is
  // made.
  for (bool roots : {false, true}) {
    if (roots) {
      ASSERT_TRUE(db->set_setting("vault_root", "/v"));
    }
    const auto root_list = db->indexed_roots();
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      // Nothing writes in the loops below, so one scan holds for all their keyword lists and
      // limits.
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
  // The loops make 2 x 7 x 2 x 8 = 224 comparisons; this fails if an emptied list ever leaves them
  // with none.
  EXPECT_GT(compared, 0);
}

TEST_F(SemanticTest, MergeRules) {
  // Query (1, 0, ...): a chunk's score is its first value over its length.
  auto unit = [](float first) {
    // The second value brings the length to 1, so the score is the argument itself: unit(0.5)
    // holds 0.5 and about 0.866 and scores 0.5 against q.
    std::vector<float> v(384, 0.0f);
    v[0] = first;
    v[1] = std::sqrt(1.0f - first * first);
    return v;
  };
  const std::vector<float> q = unit(1.0f);
  // No file "k" is ever stored, so this hit cannot be taken for one of the chunks of "s".
  const db::SearchHit kw{"k", "k.md", 0, "keyword", 1.0f, std::nullopt};
  // In the first case the best score, 0.17, is under 0.18, so k#0 stands alone. In the second, 0.5
  // lets the semantic hits follow the keyword hit, best first: s#1, then s#0, although 0.1 alone
  // would have been too weak.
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
    // Clears what the case before stored. On the first pass there is no such file, and the call
    // must succeed all the same.
    ASSERT_TRUE(db->delete_file("s"));
    if (!c.chunks.empty()) store("s", "/v/s.md", c.chunks);
    auto got = db->merge_semantic(c.keyword, q, c.limit);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    std::vector<std::string> ids;
    for (const auto& h : *got) ids.push_back(h.file_id + "#" + std::to_string(h.chunk_index));
    EXPECT_EQ(ids, c.want) << c.name;
    for (const auto& h : *got) {
      // Keyword hits keep the score they came with, so there is no cosine to compare. This also
      // skips the case where the keyword hit stands for the stored chunk s#0.
      if (h.content == "keyword") continue;
      // The chunk index leads back to the vector because store numbers chunks in the order given.
      const float want = cosine(q, c.chunks[size_t(h.chunk_index)]);
      // NaN is not equal to itself, so that case needs a test of its own.
      EXPECT_TRUE(h.score == want || (std::isnan(h.score) && std::isnan(want))) << c.name;
    }
  }
}

// Each case damages a stored row with SQL and expects the exact error of the plain read, or the
// same hits where the damage does no harm.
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
    // Everything is deleted by SQL because earlier cases turn ids into blobs or NULL, which no
    // longer equal the text "a".
    raw_exec(file, "DELETE FROM chunks; DELETE FROM files");
    // Both vectors point the same way as the query and score about 1. Most chunk cases damage only
    // chunk 1, so chunk 0 stays readable and a search that merely skipped the bad row would return
    // it.
    store("a", "/v/a.md", {std::vector<float>(384, 0.5f), std::vector<float>(384, 0.25f)});
    raw_exec(file, c.sql);
    auto want = plain_semantic(file, {}, {}, std::vector<float>(384, 1.0f), 5);
    auto got = db->merge_semantic({}, std::vector<float>(384, 1.0f), 5);
    // The plain read is checked against the table as well, so the two cannot pass by being wrong
    // together.
    ASSERT_EQ(bool(want), c.error == nullptr) << c.sql;
    ASSERT_EQ(bool(got), c.error == nullptr) << c.sql;
    if (c.error) {
      EXPECT_EQ(got.error(), want.error()) << c.sql;
      EXPECT_EQ(got.error(), c.error) << c.sql;
    } else {
      // The path set to 12 still gives both chunks, whereas the ids that no longer join give an
      // empty list on both sides.
      EXPECT_EQ(describe(*got), describe(*want)) << c.sql;
    }
  }
}

TEST(SemanticSearch, BeforeTheModelLoadsOnlyKeywordHitsComeBack) {
  // The embedder is shared by the whole process, so a model loaded by another test would still be
  // there.
  testsupport::in_fresh_process([] {
    TempDir dir;
    ScopedEnv home("HOME", (dir.path() / "home").c_str());
    auto db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
    ASSERT_TRUE(db->upsert_file(file_row("a", "/v/a.md")));
    ASSERT_TRUE(db->store_chunk_embeddings("a", {"red car engine", "apple juice", "car wheel"}, {}));
    for (const char* query : {"car", "nothing matches", "   "}) {
      auto keyword = db->keyword_search(query, 5);
      auto semantic = db->semantic_search(query, 5);
      ASSERT_TRUE(semantic) << semantic.error();
      // Where the keyword search itself fails, the semantic search must still succeed, with an
      // empty list.
      EXPECT_EQ(*semantic, keyword ? *keyword : std::vector<db::SearchHit>()) << query;
    }
    EXPECT_EQ(testsupport::embedder()->model(), nullptr);  // searching never loads it
  });
}

TEST(SemanticSearch, WithTheModelRelatedTextsRankFirst) {
  testsupport::in_fresh_process([] {
    TempDir dir;
    ScopedEnv home("HOME", (dir.path() / "home").c_str());
    // The model's files have to be in place, and HOME already redirected, before try_init looks
    // for them.
    testsupport::install_tiny_model();
    // Keeps what loading writes to standard error out of the test's output; the captured text is
    // thrown away.
    testing::internal::CaptureStderr();
    ASSERT_NE(testsupport::embedder()->try_init(), nullptr);
    testing::internal::GetCapturedStderr();

    auto db = db::Database::open(dir / "v.db", testsupport::db_options()).value();
    ASSERT_TRUE(db->upsert_file(file_row("pets", "/v/pets.md")));
    ASSERT_TRUE(db->upsert_file(file_row("cars", "/v/cars.md")));
    ASSERT_TRUE(db->upsert_file(file_row("food", "/v/food.md")));
    // One heading for two texts: the first chunk gets "Cars". The pet chunk is stored last of the
    // four, so its first place below cannot come from row order.
    ASSERT_TRUE(db->store_chunk_embeddings("cars", {"fuel for the truck engine", "the garage"}, {std::string("Cars")}));
    ASSERT_TRUE(db->store_chunk_embeddings("food", {"sweet apple juice"}, {}));
    ASSERT_TRUE(db->store_chunk_embeddings("pets", {"my dog has a fluffy tail"}, {}));

    // No word in common with the pet note, yet it comes first.
    auto hits = db->semantic_search("puppy kitten", 3);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].file_id, "pets");
    EXPECT_GT((*hits)[0].score, (*hits)[1].score);
    // A score of exactly 1 is what a keyword hit carries, so this shows that the hit came from the
    // vectors.
    EXPECT_LT((*hits)[0].score, 1.0f);

    // A keyword hit comes first with score 1 and is not listed again.
    hits = db->semantic_search("truck", 10);
    ASSERT_TRUE(hits) << hits.error();
    // All four stored chunks: the keyword hit, then the three others by score.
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

// Two databases are open on one file and take turns writing, with raw SQL as a third writer. After
// each step the fixture's database must answer as a fresh plain scan does, so changes it did not
// make itself must show up too.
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
  // Twelve files of six chunks each; files 3, 7 and 11 lie under /w, outside the root "/v".
  for (int f = 0; f < 12; ++f) store("file" + std::to_string(f), (f % 4 == 3 ? "/w/f" : "/v/f") + std::to_string(f) + ".md", vectors(6));
  // It stays out of the results until a later step inserts the missing file row.
  ASSERT_TRUE(db->replace_chunks("ghost", {{"no file row yet", 0, {}, embedding_bytes(pool[1])}}));

  // Another connection to the same file, as a second process has it.
  auto other = db::Database::open(file, testsupport::db_options()).value();
  auto other_store = [&](const std::string& id, const std::string& path, int n) {
    ASSERT_TRUE(other->upsert_file(file_row(id, path)));
    std::vector<db::ChunkRow> rows;
    // The word "again" makes re-stored chunks differ from the old ones, so a stale hit shows in
    // the comparison.
    for (int i = 0; i < n; ++i) rows.push_back({id + " again " + std::to_string(i), i, {}, embedding_bytes(pool[rng() % pool.size()])});
    ASSERT_TRUE(other->replace_chunks(id, rows));
  };
  // Rows enough for several scanning threads, written straight into the table.
  const std::string many = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
                           "INSERT INTO chunks(file_id, chunk_index, content, embedding) "
                           "SELECT 'bulk', i, 'bulk ' || i, (SELECT embedding FROM chunks WHERE file_id = 'file' || (i % 12) "
                           "AND chunk_index = i % 6) FROM n";

  // The steps build on each other and must keep their order: "bulk" goes from 20,000 rows to 2,000
  // when all but every tenth are deleted, and the last step repairs the row that the one before it
  // broke.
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
         // Writes fail while this object lives, that is until the step returns. Both calls must
         // report failure, and the comparison afterwards shows that file0 and file4 kept their
         // chunks.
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
  // The first two equal vectors that chunks are drawn from, so many scores tie at the top; the
  // third is stored nowhere.
  const std::vector<std::vector<float>> queries = {pool[0], pool[4], random_vector()};
  for (const auto& step : steps) {
    step.write();
    // Each step is compared with the root first and then without it, so a file that moves out of
    // the root must vanish from one list and stay in the other.
    for (bool roots : {true, false}) {
      if (!roots) {
        ASSERT_TRUE(db->set_setting("vault_root", ""));
      }
      const auto root_list = db->indexed_roots();
      for (const auto& q : queries) {
        // The scan may fail, as it does for the unreadable row. That row belongs to file3 under
        // /w, and the search must fail with the root set too, since types are checked before
        // roots.
        auto scanned = plain_scan(file, root_list, q);
        for (size_t limit : {size_t{1}, size_t{7}, size_t{100}}) {
          auto got = db->merge_semantic({}, q, limit);
          // The error is read only when the call failed; a successful result has none to give.
          ASSERT_EQ(bool(got), bool(scanned)) << step.name << ": " << (got ? "" : got.error());
          if (!scanned) {
            EXPECT_EQ(got.error(), scanned.error()) << step.name;
            continue;
          }
          EXPECT_EQ(describe(*got), describe(plain_merge(*scanned, {}, limit)))
              << step.name << " roots " << roots << " limit " << limit;
        }
      }
      if (!roots) {
        // Puts the root back so that the next step writes, and is first compared, under the same
        // setting.
        ASSERT_TRUE(db->set_setting("vault_root", "/v"));
      }
    }
  }
}
