#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/matrix_columns.h"
#include "db/scan_kernel.h"
#include "db/statement.h"
#include "db/text_embedder.h"
#include "db/transaction.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

namespace db {

using detail::exec;
using detail::Statement;

namespace {

// Below this best similarity the keyword hits are thought better alone.
constexpr float kMergeThreshold = 0.18f;

size_t saturating_add(size_t a, size_t b) { return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b; }

// Whether the row (columns 3 to 5: file id, chunk index, embedding) is the one the copy scored, with the
// score the copy gave it (sums in index order, as the scan takes them).
bool same_hit(const Statement& row, const detail::MatrixHit& hit, const std::vector<float>& q, float qq) {
  if (row.column_type(3) != SQLITE_TEXT || detail::column_view(row, 3) != hit.file_id) return false;
  if (row.column_type(4) != SQLITE_INTEGER || row.column_int(4) != hit.chunk_index) return false;
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(row.raw(), 5));
  const size_t values = static_cast<size_t>(sqlite3_column_bytes(row.raw(), 5)) / 4;
  float score = 0.0f;
  if (values == q.size() && values > 0) {
    float dot = 0.0f, ee = 0.0f;
    for (size_t i = 0; i < values; ++i) dot += detail::matrix_columns::from_le(blob + 4 * i) * q[i];
    for (size_t i = 0; i < values; ++i) {
      const float x = detail::matrix_columns::from_le(blob + 4 * i);
      ee += x * x;
    }
    score = detail::scan_kernel::cosine_from_sums(dot, ee, qq);
  }
  if (std::isnan(score) || std::isnan(hit.score)) return std::isnan(score) && std::isnan(hit.score);
  return std::memcmp(&score, &hit.score, sizeof score) == 0;
}

}  // namespace

util::Result<std::vector<SearchHit>> Database::semantic_search(const std::string& query, size_t limit) {
  auto keyword = keyword_search(query, limit);
  // A query the index cannot take counts as no keyword hit; a damaged index is not an empty answer.
  if (!keyword && keyword.error_kind() == util::ErrorKind::damaged) return std::move(keyword).take_error();
  std::vector<SearchHit> keyword_hits = keyword ? std::move(keyword).value() : std::vector<SearchHit>();
  // Never waits for a model load here.
  if (!embedder_.model_loaded || !embedder_.model_loaded() || !embedder_.embed) return keyword_hits;
  const std::vector<float> q = embedder_.embed(query);
  return merge_semantic(keyword_hits, q, limit);
}

util::Result<std::vector<SearchHit>> Database::merge_semantic(const std::vector<SearchHit>& keyword_hits,
                                                              const std::vector<float>& query_vector, size_t limit) {
  wait_for_search_copy();
  const auto roots = indexed_roots();
  // A copy found damaged on the way is loaded again once, and the search made anew.
  for (int attempt = 0;; ++attempt) {
    auto merged = merge_from_copy(keyword_hits, query_vector, roots, limit);
    if (merged || attempt > 0 || merged.error_kind() != util::ErrorKind::damaged) return merged;
  }
}

util::Result<std::vector<SearchHit>> Database::merge_from_copy(const std::vector<SearchHit>& keyword_hits,
                                                               const std::vector<float>& query_vector,
                                                               const std::vector<std::filesystem::path>& roots,
                                                               size_t limit) {
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  auto stamp = detail::change_stamp(conn_);  // before the snapshot: it may then name less than it sees
  if (!stamp) return std::move(stamp).take_error();
  // One read snapshot across the catch-up, the scan and the reads of the kept rows.
  detail::MatrixRead read;
  if (auto synced = matrix_->begin_read(conn_, *stamp, read); !synced) return std::move(synced).take_error();

  // The merge takes at most `limit` semantic hits, and skips at most one per keyword hit, unless hits
  // repeat a (file, chunk) pair among themselves: then a second pass keeps them all.
  size_t keep = saturating_add(limit, keyword_hits.size());
  Statement row(conn_, "SELECT f.name, c.content, c.heading_path, c.file_id, c.chunk_index, c.embedding "
                       "FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.id = ?1");
  if (!row.prepared()) return row.error();
  float qq = 0.0f;
  for (float x : query_vector) qq += x * x;
  for (;;) {
    auto scan = matrix_->scan(query_vector, roots, keep);
    if (!scan) return std::move(scan).take_error();
    if (!keyword_hits.empty() && (scan->total == 0 || scan->best_score < kMergeThreshold)) return keyword_hits;

    std::vector<SearchHit> merged;
    std::set<std::pair<std::string, int64_t>> seen;
    for (const auto& hit : keyword_hits) {
      if (merged.size() < limit) merged.push_back(hit);
      seen.emplace(hit.file_id, hit.chunk_index);
    }
    for (const auto& c : scan->best) {
      if (merged.size() >= limit) break;
      if (!seen.emplace(c.file_id, c.chunk_index).second) continue;
      row.reset();
      row.bind(1, c.chunk_id);
      const int rc = row.step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return row.error();
      // Every hit is checked against the row it names: a copy whose bytes were changed behind its
      // writers' backs is not believed.
      if (rc != SQLITE_ROW || !same_hit(row, c, query_vector, qq)) {
        matrix_->distrust();
        return util::err("the copy of the vectors disagrees with the database", util::ErrorKind::damaged);
      }
      SearchHit hit;
      hit.file_id = c.file_id;
      hit.file_name = row.column_text(0);
      hit.chunk_index = c.chunk_index;
      hit.content = row.column_text(1);
      hit.score = c.score;
      if (row.column_type(2) == SQLITE_TEXT) hit.heading_path = row.column_text(2);
      merged.push_back(std::move(hit));
    }
    if (merged.size() < limit && scan->total > scan->best.size()) {
      keep = std::numeric_limits<size_t>::max();
      continue;
    }
    return merged;
  }
}

bool Database::search_copy_shared() {
  Lock lock(*this);
  return matrix_->shares_file();
}

uint64_t Database::search_copy_paths_checked() {
  Lock lock(*this);
  return matrix_->paths_checked();
}

}  // namespace db
