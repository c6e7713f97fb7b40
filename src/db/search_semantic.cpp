#include "db/database.h"
#include "db/embedding_matrix.h"
#include "db/statement.h"
#include "db/text_embedder.h"
#include "db/transaction.h"

#include <sqlite3.h>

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

}  // namespace

util::Result<std::vector<SearchHit>> Database::semantic_search(const std::string& query, size_t limit) {
  auto keyword = keyword_search(query, limit);
  std::vector<SearchHit> keyword_hits = keyword ? std::move(keyword).value() : std::vector<SearchHit>();
  const TextEmbedder& embedder = text_embedder();
  // Never waits for a model load here.
  if (!embedder.model_loaded || !embedder.model_loaded() || !embedder.embed) return keyword_hits;
  const std::vector<float> q = embedder.embed(query);
  return merge_semantic(keyword_hits, q, limit);
}

util::Result<std::vector<SearchHit>> Database::merge_semantic(const std::vector<SearchHit>& keyword_hits,
                                                              const std::vector<float>& query_vector, size_t limit) {
  wait_for_search_copy();
  const auto roots = indexed_roots();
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
  Statement row(conn_, "SELECT f.name, c.content, c.heading_path FROM chunks c JOIN files f ON f.id = c.file_id "
                       "WHERE c.id = ?1");
  if (!row.prepared()) return row.error();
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
      if (row.step() != SQLITE_ROW) return row.error();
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

}  // namespace db
