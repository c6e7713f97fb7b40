#include "db/database.h"
#include "db/root_filter.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "indexer/embedder.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>

namespace db {

using detail::column_type_error;
using detail::exec;
using detail::Statement;

namespace {

// Below this best similarity the keyword hits are thought better alone.
constexpr float kMergeThreshold = 0.18f;

// Rows scored together; each lane of the arithmetic is one row, so every row's sums still run in index
// order in 32-bit floats and come out bit for bit as a row-at-a-time loop would give them.
constexpr size_t kBatch = 16;
typedef float Lanes __attribute__((vector_size(32)));  // 8 rows

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LIRVEX_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LIRVEX_SCAN_CLONES
#endif

// dot[r] = sum of t[i][r] * q[i] and ee[r] = sum of t[i][r]^2 over i = 0..n-1, in that order; t is stored
// transposed (t[i * kBatch + r]).
LIRVEX_SCAN_CLONES void score_batch(const float* t, const float* q, size_t n, float* dot, float* ee) {
  Lanes d0 = {}, d1 = {}, s0 = {}, s1 = {};
  for (size_t i = 0; i < n; ++i) {
    Lanes x0, x1;
    std::memcpy(&x0, t + i * kBatch, sizeof x0);
    std::memcpy(&x1, t + i * kBatch + 8, sizeof x1);
    const float qi = q[i];
    d0 = d0 + x0 * qi;
    d1 = d1 + x1 * qi;
    s0 = s0 + x0 * x0;
    s1 = s1 + x1 * x1;
  }
  std::memcpy(dot, &d0, sizeof d0);
  std::memcpy(dot + 8, &d1, sizeof d1);
  std::memcpy(ee, &s0, sizeof s0);
  std::memcpy(ee + 8, &s1, sizeof s1);
}

float from_le(const unsigned char* p) {
  uint32_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, 4);
  } else {
    bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  return std::bit_cast<float>(bits);
}

float cosine_from_sums(float dot, float ee, float qq) {
  if (ee == 0.0f || qq == 0.0f) return 0.0f;
  return dot / (std::sqrt(ee) * std::sqrt(qq));
}

// Higher scores first; a score that is not a number after every number.
bool ranks_before(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

struct Candidate {
  float score = 0.0f;
  uint64_t seq = 0;  // position among the scan's hits: equal scores keep it
  int64_t rowid = 0;
  int64_t chunk_index = 0;
  std::string file_id;
};

bool before(const Candidate& a, const Candidate& b) {
  if (ranks_before(a.score, b.score)) return true;
  if (ranks_before(b.score, a.score)) return false;
  return a.seq < b.seq;
}

struct Scan {
  std::vector<Candidate> best;  // in result order
  uint64_t total = 0;           // every hit within the roots
  bool any = false;
  float best_score = 0.0f;  // of the first hit in result order, when there is one
};

int storage_type(const unsigned char* type_name) {
  const std::string_view t(reinterpret_cast<const char*>(type_name));
  if (t == "text") return SQLITE_TEXT;
  if (t == "integer") return SQLITE_INTEGER;
  if (t == "real") return SQLITE_FLOAT;
  if (t == "blob") return SQLITE_BLOB;
  return SQLITE_NULL;
}

// A file row as the search's join sees it: its id compares by storage type and bytes.
struct JoinedFile {
  int name_type = SQLITE_NULL;
  int path_type = SQLITE_NULL;
  std::string path;
  int inside = -1;  // within the roots: unknown, no, yes
};

std::string join_key(int type, std::string_view bytes) {
  std::string key(1, static_cast<char>(type));
  key.append(bytes);
  return key;
}

std::string_view bytes_of(const Statement& st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st.raw(), i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st.raw(), i))) : std::string_view();
}

util::Result<std::unordered_map<std::string, JoinedFile>> joinable_files(sqlite3* conn) {
  Statement st(conn, "SELECT id, typeof(name), path FROM files");
  if (!st.prepared()) return st.error();
  std::unordered_map<std::string, JoinedFile> files;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const int id_type = st.column_type(0);
    if (id_type != SQLITE_TEXT && id_type != SQLITE_BLOB) continue;  // NULL ids join nothing
    JoinedFile f;
    f.name_type = storage_type(sqlite3_column_text(st.raw(), 1));
    f.path_type = st.column_type(2);
    if (f.path_type == SQLITE_TEXT) f.path = st.column_text(2);
    files.emplace(join_key(id_type, bytes_of(st, 0)), std::move(f));
  }
  if (rc != SQLITE_DONE) return st.error();
  return files;
}

// One pass over every chunk with an embedding, keeping the `keep` best hits (a stable selection). It gives
// the rows, in the order, of "SELECT c.file_id, f.name, c.chunk_index, c.content, c.heading_path,
// c.embedding, f.path FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.embedding IS NOT NULL" (a
// scan of chunks in row order, each looking up its file), with the file rows read once beforehand and the
// chunk texts left unread (typeof() lets the engine skip them); only the kept rows are read in full later.
util::Result<Scan> scan_embeddings(sqlite3* conn, const std::vector<float>& q, detail::RootFilter& roots,
                                   size_t keep) {
  auto files = joinable_files(conn);
  if (!files) return std::move(files).take_error();
  Statement st(conn,
               "SELECT c.id, c.file_id, c.chunk_index, typeof(c.content), typeof(c.heading_path), c.embedding "
               "FROM chunks c WHERE c.embedding IS NOT NULL");
  if (!st.prepared()) return st.error();

  const size_t n = q.size();
  float qq = 0.0f;
  for (float x : q) qq += x * x;

  Scan scan;
  std::vector<Candidate> heap;  // worst kept hit on top
  auto offer = [&](float score, uint64_t seq, int64_t rowid, int64_t chunk_index, std::string_view file_id) {
    if (!scan.any || ranks_before(score, scan.best_score)) scan.best_score = score;
    scan.any = true;
    Candidate c{score, seq, rowid, chunk_index, {}};
    if (keep == 0) return;
    if (heap.size() == keep) {
      if (!before(c, heap.front())) return;
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.pop_back();
    }
    c.file_id.assign(file_id);
    heap.push_back(std::move(c));
    std::push_heap(heap.begin(), heap.end(), before);
  };

  // The batch being filled: embeddings transposed, and what each row needs once scored.
  std::vector<float> lanes(n * kBatch);
  struct Slot {
    uint64_t seq;
    int64_t rowid, chunk_index;
    std::string file_id;
  };
  std::vector<Slot> slots(kBatch);
  size_t filled = 0;
  auto flush = [&] {
    float dot[kBatch], ee[kBatch];
    score_batch(lanes.data(), q.data(), n, dot, ee);
    for (size_t r = 0; r < filled; ++r)
      offer(cosine_from_sums(dot[r], ee[r], qq), slots[r].seq, slots[r].rowid, slots[r].chunk_index, slots[r].file_id);
    filled = 0;
  };

  std::string key;
  JoinedFile* file = nullptr;  // the file of the previous row: rows come grouped by file
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const int id_type = st.column_type(1);
    if (id_type != SQLITE_TEXT && id_type != SQLITE_BLOB) continue;
    const std::string_view file_id = bytes_of(st, 1);
    if (!file || key.size() != file_id.size() + 1 || key[0] != static_cast<char>(id_type) ||
        std::string_view(key).substr(1) != file_id) {
      key = join_key(id_type, file_id);
      auto it = files->find(key);
      file = it == files->end() ? nullptr : &it->second;
    }
    if (!file) continue;  // no file row: the join drops the chunk

    // The checks of reading the joined row's columns in order.
    struct Check {
      int type, index;
      const char* name;
      bool ok;
    };
    const int content_type = storage_type(sqlite3_column_text(st.raw(), 3));
    const int heading_type = storage_type(sqlite3_column_text(st.raw(), 4));
    const Check checks[] = {
        {id_type, 0, "file_id", id_type == SQLITE_TEXT},
        {file->name_type, 1, "name", file->name_type == SQLITE_TEXT},
        {st.column_type(2), 2, "chunk_index", st.column_type(2) == SQLITE_INTEGER},
        {content_type, 3, "content", content_type == SQLITE_TEXT},
        {heading_type, 4, "heading_path", heading_type == SQLITE_TEXT || heading_type == SQLITE_NULL},
        {st.column_type(5), 5, "embedding", st.column_type(5) == SQLITE_BLOB},
        {file->path_type, 6, "path", file->path_type == SQLITE_TEXT},
    };
    for (const auto& c : checks)
      if (!c.ok) return column_type_error(c.type, c.index, c.name);

    if (file->inside < 0) file->inside = roots.admits(file->path) ? 1 : 0;
    if (!file->inside) continue;

    const uint64_t seq = scan.total++;
    const int64_t rowid = st.column_int(0), chunk_index = st.column_int(2);
    const std::string_view file_id_view = file_id;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 5));
    const size_t values = static_cast<size_t>(sqlite3_column_bytes(st.raw(), 5)) / 4;
    if (n == 0 || values != n) {
      offer(0.0f, seq, rowid, chunk_index, file_id_view);
      continue;
    }
    for (size_t i = 0; i < n; ++i) lanes[i * kBatch + filled] = from_le(blob + 4 * i);
    Slot& slot = slots[filled++];
    slot.seq = seq;
    slot.rowid = rowid;
    slot.chunk_index = chunk_index;
    slot.file_id.assign(file_id_view);
    if (filled == kBatch) flush();
  }
  if (rc != SQLITE_DONE) return st.error();
  if (filled) flush();

  std::sort_heap(heap.begin(), heap.end(), before);
  scan.best = std::move(heap);
  return scan;
}

size_t saturating_add(size_t a, size_t b) { return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b; }

}  // namespace

util::Result<std::vector<SearchHit>> Database::semantic_search(const std::string& query, size_t limit) {
  auto keyword = keyword_search(query, limit);
  std::vector<SearchHit> keyword_hits = keyword ? std::move(keyword).value() : std::vector<SearchHit>();
  if (!indexer::embedder::MODEL.get()) return keyword_hits;  // never waits for a model load here
  const std::vector<float> q = indexer::embedder::embed_text(query);
  return merge_semantic(keyword_hits, q, limit);
}

util::Result<std::vector<SearchHit>> Database::merge_semantic(const std::vector<SearchHit>& keyword_hits,
                                                              const std::vector<float>& query_vector, size_t limit) {
  detail::RootFilter roots(indexed_roots());
  Lock lock(*this);
  if (lock.poisoned()) return util::err(kPoisonedLock);
  // One read snapshot across the scan and the reads of the kept rows.
  detail::Transaction snapshot(conn_, detail::Transaction::Kind::Read);
  if (!snapshot.status()) return util::err(snapshot.status().error());

  // The merge takes at most `limit` semantic hits, and skips at most one per keyword hit, unless hits
  // repeat a (file, chunk) pair among themselves: then a second pass keeps them all.
  size_t keep = saturating_add(limit, keyword_hits.size());
  Statement row(conn_, "SELECT f.name, c.content, c.heading_path FROM chunks c JOIN files f ON f.id = c.file_id "
                       "WHERE c.id = ?1");
  if (!row.prepared()) return row.error();
  for (;;) {
    auto scan = scan_embeddings(conn_, query_vector, roots, keep);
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
      row.bind(1, c.rowid);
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

}  // namespace db
