// The straightforward semantic search that the fast one must match, and a fixture over one database.
#pragma once

#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/vector_store.h"
#include "indexer/text_embedding/embedder.h"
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

namespace semantic_reference {

namespace fs = std::filesystem;
namespace emb = indexer::embedder;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A single value of this kind in a vector turns both the dot product and the length into NaN, so
// cosine returns NaN unless one of its early returns applies.
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ------------------------------------------------------------ the straightforward algorithm

inline float cosine(const std::vector<float>& q, const std::vector<float>& e) {
  // A vector of the wrong length still counts as a hit, with score 0: a stored vector of 383
  // values against a query of 384 ends here.
  if (q.empty() || q.size() != e.size()) return 0.0f;
  float dot = 0.0f, ee = 0.0f, qq = 0.0f;
  // These sums run left to right in single precision. describe compares scores bit by bit, so
  // adding in another order or in double could change the last bits and fail the tests.
  for (size_t i = 0; i < e.size(); ++i) dot += e[i] * q[i];
  for (float x : e) ee += x * x;
  for (float x : q) qq += x * x;
  // Without this a zero vector would give 0/0, which is NaN. An infinite length is let through: a
  // finite dot over it gives a zero that keeps the dot's sign.
  if (ee == 0.0f || qq == 0.0f) return 0.0f;
  return dot / (std::sqrt(ee) * std::sqrt(qq));
}

// These words become part of the error text, which the tests compare letter for letter with that
// of the search under test.
inline const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Every row read and scored, then a stable sort.
inline util::Result<std::vector<db::SearchHit>> plain_scan(const fs::path& file, const std::vector<fs::path>& roots,
                                                     const std::vector<float>& q) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // The join drops chunks that have no file row, and an empty blob passes the NULL test and is
  // scored. There is no ORDER BY, so equal scores stay in the order in which SQLite steps through
  // the join.
  sqlite3_prepare_v2(conn,
                     "SELECT c.file_id, f.name, c.chunk_index, c.content, c.heading_path, c.embedding, f.path\n"
                     "FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.embedding IS NOT NULL",
                     -1, &st, nullptr);
  std::vector<db::SearchHit> hits;
  std::string error;
  while (error.empty() && sqlite3_step(st) == SQLITE_ROW) {
    // One entry for each selected column, in the same order; -1 marks the heading, the one column
    // that may be NULL.
    const int want[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, -1, SQLITE_BLOB, SQLITE_TEXT};
    for (int i = 0; i < 7 && error.empty(); ++i) {
      const int t = sqlite3_column_type(st, i);
      const bool ok = want[i] == -1 ? (t == SQLITE_NULL || t == SQLITE_TEXT) : t == want[i];
      if (!ok)
        error = std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(i) +
                ", name: " + sqlite3_column_name(st, i);
    }
    // The types are checked before the roots are looked at, so a bad row fails the whole search
    // even when its file lies outside them.
    if (!error.empty()) break;
    auto text = [&](int i) {
      // The length comes from SQLite, so text with a zero byte inside is kept whole.
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), size_t(sqlite3_column_bytes(st, i)));
    };
    const std::string path = text(6);
    // An empty list of roots lets every file through.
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
  // Hits gathered before the bad row are dropped; the caller gets the error alone.
  if (!error.empty()) return util::err(error);

  // Higher first; scores that are not numbers after all numbers; ties keep row order.
  std::stable_sort(hits.begin(), hits.end(), [](const db::SearchHit& a, const db::SearchHit& b) {
    // A plain a.score > b.score would make NaN tie with every number, which is no valid order for
    // a sort. Here 0.5, NaN, 0.9 becomes 0.9, 0.5, NaN, and two NaNs tie.
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
  return hits;
}

// Keyword hits alone when the best semantic hit is weak; else keyword hits, then unseen semantic hits, cut.
inline std::vector<db::SearchHit> plain_merge(const std::vector<db::SearchHit>& hits, const std::vector<db::SearchHit>& keyword,
                                       size_t limit) {
  // This return skips the limit, so the keyword list comes back whole. The hits must be sorted,
  // since only the first is looked at; a NaN there is not below 0.18 and goes on to the merge.
  if (!keyword.empty() && (hits.empty() || hits.front().score < 0.18f)) return keyword;
  std::vector<db::SearchHit> merged = keyword;
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& h : keyword) seen.emplace(h.file_id, h.chunk_index);
  // Only semantic hits are checked for repeats, and the first of a repeated pair stays, which is
  // the better scored one.
  for (const auto& h : hits)
    if (seen.emplace(h.file_id, h.chunk_index).second) merged.push_back(h);
  // Keyword hits use up the limit first: three of them with a limit of 2 leave two keyword hits
  // and no semantic one.
  if (merged.size() > limit) merged.resize(limit);
  return merged;
}

// The scan comes first, so an unreadable row is an error even where the keyword hits alone would
// have been the answer.
inline util::Result<std::vector<db::SearchHit>> plain_semantic(const fs::path& file, const std::vector<fs::path>& roots,
                                                         const std::vector<db::SearchHit>& keyword,
                                                         const std::vector<float>& q, size_t limit) {
  auto hits = plain_scan(file, roots, q);
  if (!hits) return std::move(hits).take_error();
  return plain_merge(*hits, keyword, limit);
}

inline std::string describe(const std::vector<db::SearchHit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    uint32_t bits;
    // The raw bits tell -0 from 0 and show a difference in the last digit, and a NaN equals
    // another with the same bits, which comparing floats would deny.
    std::memcpy(&bits, &h.score, 4);
    out += h.file_id + "/" + h.file_name + "#" + std::to_string(h.chunk_index) + " " + h.content + " [" +
           h.heading_path.value_or("-") + "] " + std::to_string(bits) + "\n";
  }
  return out;
}

inline std::string embedding_bytes(const std::vector<float>& v) { return emb::embedding_to_bytes(v); }

inline db::VaultFile file_row(const std::string& id, const std::string& path) {
  db::VaultFile f;
  f.id = id;
  f.path = path;
  f.name = fs::path(path).filename().string();
  f.status = db::FileStatus::Indexed;
  f.updated_at = 1;
  return f;
}

// Each call opens and closes a connection of its own, so the fixture's database meets these
// changes as writes made by somebody else. Statements separated by semicolons run in turn.
inline void raw_exec(const fs::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(file.c_str(), &conn);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
  sqlite3_free(error);
  sqlite3_close(conn);
}

// Members are built from top to bottom and destroyed in reverse, so the database closes before its
// folder goes away.
class SemanticTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "v.db";
  // The comma expression only gives the install call a place in the order of construction; the
  // value is true in any case.
  bool can_fill_disk = (testsupport::full_disk::install(), true);  // before the database opens
  db::DatabasePtr db = db::Database::open(file, testsupport::db_options()).value();

  void store(const std::string& id, const std::string& path, const std::vector<std::vector<float>>& vectors) {
    ASSERT_TRUE(db->upsert_file(file_row(id, path)));
    std::vector<db::ChunkRow> rows;
    // Chunks are numbered from 0 and the odd ones get a heading: id "a" with two vectors gives "a
    // text 0" without one and "a text 1" under "H".
    for (size_t i = 0; i < vectors.size(); ++i)
      rows.push_back({id + " text " + std::to_string(i), int64_t(i), i % 2 ? std::optional<std::string>("H") : std::nullopt,
                      embedding_bytes(vectors[i])});
    ASSERT_TRUE(db->replace_chunks(id, rows));
  }
};


// ------------------------------------------------------------ the copy shared between processes

using db::detail::VectorStore;

// When usable is false the other fields stay 0 and say nothing about the file.
struct CopyState {
  bool usable = false;
  uint32_t busy = 0;
  uint64_t valid = 0, epoch = 0, generation = 0;
};

// What the shared file says, read as another process would.
inline CopyState copy_state(const fs::path& database) {
  CopyState s;
  auto store = VectorStore::open_shared(db::detail::vector_file_for(database), db::detail::EmbeddingMatrix::kFormat);
  if (!store || !store->lock(false, std::chrono::minutes(1))) return s;
  s.usable = store->refresh();
  if (s.usable) {
    // The header is read only after a successful refresh and before the unlock, so the four values
    // belong together.
    s.busy = store->header().busy;
    s.valid = store->header().valid;
    s.epoch = store->header().epoch;
    s.generation = store->header().generation;
  }
  store->unlock();
  return s;
}

// The draws advance the caller's generator, so the order of calls decides which vectors a test
// gets.
inline std::vector<std::vector<float>> vector_pool(std::mt19937& rng, int n) {
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> pool(size_t(n), std::vector<float>(384));
  for (auto& v : pool)
    for (float& x : v) x = normal(rng);
  return pool;
}

// Every query and limit through `who` gives what the straightforward algorithm gives on the file.
inline void expect_plain_results(db::Database& who, const fs::path& file, const std::vector<std::vector<float>>& queries,
                          const std::string& step) {
  const auto roots = who.indexed_roots();
  for (const auto& q : queries) {
    // The scan does not depend on the limit, so one serves all three. Nothing may write to the
    // file while this runs, or the two sides would see different rows.
    auto scanned = plain_scan(file, roots, q);
    ASSERT_TRUE(scanned) << step << ": " << scanned.error();
    for (size_t limit : {size_t{1}, size_t{9}, size_t{500}}) {
      // Without keyword hits the weak-score rule cannot apply, so this compares the ranking and
      // the cut alone.
      auto got = who.merge_semantic({}, q, limit);
      ASSERT_TRUE(got) << step << ": " << got.error();
      EXPECT_EQ(describe(*got), describe(plain_merge(*scanned, {}, limit))) << step << " limit " << limit;
    }
  }
}


}  // namespace semantic_reference
