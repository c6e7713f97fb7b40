// Semantic search at 100k, 500k and 1M stored chunks (or the sizes given as arguments) against an
// all-core SIMD loop over the same vectors held in memory with norms computed beforehand, and against
// reading every float once on all cores (the memory floor); the resident memory the search's copy of the
// vectors takes; the catch-up after another connection stored 1,000 files; keyword search at 100k.
// Figures are milliseconds per query; ratios are to the all-core loop of the same run.
//
// The shared copy of the vectors (loading, a second process, memory of four processes): shared_copy.cpp.
//
//   bench_search [--model DIR] [--exe PATH] [CHUNKS...]
//
// --model DIR: a sentence-model folder of the all-MiniLM-L6-v2 shape, so that the --mcp processes of the
// memory figure search semantically (tests/fixtures/make_test_models.py full DIR makes one); --exe defaults
// to the lirvex_desktop of this build.
#include "../common/bench.h"
#include "shared_copy.h"
#include "db/database.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/text_embedding/model_hub.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace {

// simd_dot steps through a row 32 floats at a time and all_core_loop asserts that this divides
// evenly: 384 / 32 = 12 steps with no tail. Rows lie back to back, so row r starts at float r *
// kDim.
constexpr size_t kDim = 384;
// Also the key from a row number back to its file: row 1234 is chunk 4 of file-123, which is how
// main compares the two searches. The chunk_count of 10 written in fill's INSERT has to change
// along with it.
constexpr size_t kChunksPerFile = 10;
constexpr size_t kLimit = 10;

// What fill stored, kept in memory for the baselines. Row order equals insertion order, so an
// index into the vectors identifies the stored chunk, and the words supply keyword queries that
// occur in the vocabulary.
struct Corpus {
  std::vector<float> vectors;  // one row of kDim per chunk, in row order
  std::vector<std::string> words;
};

// Normally distributed components scaled to length 1 give directions spread evenly over the
// sphere. Each call advances the shared generator, so adding or moving a call changes all the data
// and queries that follow.
std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  float s = 0;
  for (float& x : v) {
    x = normal(rng);
    s += x * x;
  }
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

// Fills the database in one transaction (the filling is not what is measured).
Corpus fill(const std::filesystem::path& file, size_t chunks, std::mt19937& rng) {
  Corpus corpus;
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "pe", "si", "da", "ge", "ho", "ju", "bi"};
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    // The count is drawn once, in the initialiser: 2 to 4 syllables of two letters, so words of 4
    // to 8 letters. Repeats among the 2,000 words can occur and do no harm.
    for (int s = 0, n = 2 + int(rng() % 3); s < n; ++s) w += syllables[rng() % 14];
    corpus.words.push_back(w);
  }
  sqlite3* conn = nullptr;
  sqlite3_open(file.c_str(), &conn);
  // Without the surrounding transaction each INSERT would commit by itself, and seeding a million
  // chunks would take far longer.
  sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* file_row = nullptr;
  sqlite3_stmt* chunk_row = nullptr;
  // The tables must exist by now: main opens and drops a db::Database on the same path before
  // calling fill.
  sqlite3_prepare_v2(conn, "INSERT INTO files(id, path, name, status, chunk_count, updated_at) VALUES(?1, ?2, ?3, 'indexed', 10, 1)",
                     -1, &file_row, nullptr);
  sqlite3_prepare_v2(conn, "INSERT INTO chunks(file_id, chunk_index, content, token_count, embedding) VALUES(?1, ?2, ?3, ?4, ?5)",
                     -1, &chunk_row, nullptr);
  corpus.vectors.reserve(chunks * kDim);
  // Whole files are written, so a size that is not a multiple of 10 is rounded up: 25 gives three
  // files and 30 rows.
  for (size_t f = 0; f * kChunksPerFile < chunks; ++f) {
    const std::string id = "file-" + std::to_string(f);
    const std::string path = "/vault/notes/" + id + ".md";
    sqlite3_bind_text(file_row, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(file_row, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_TRANSIENT makes SQLite take its own copy during the bind. That is required here,
    // because the joined string is a temporary that is gone before sqlite3_step runs.
    sqlite3_bind_text(file_row, 3, (id + ".md").c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(file_row);
    sqlite3_reset(file_row);
    for (size_t c = 0; c < kChunksPerFile; ++c) {
      std::string text;
      for (int w = 0; w < 80; ++w) text += (w ? " " : "") + corpus.words[rng() % corpus.words.size()];
      const auto v = unit_vector(rng);
      corpus.vectors.insert(corpus.vectors.end(), v.begin(), v.end());
      // The same floats go into the database and into corpus.vectors, so the search and the
      // in-memory baselines score identical data.
      const std::string bytes = indexer::embedder::embedding_to_bytes(v);
      sqlite3_bind_text(chunk_row, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(chunk_row, 2, int64_t(c));
      sqlite3_bind_text(chunk_row, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      // A rough token count of one per four bytes of text; nothing in this benchmark reads it
      // back.
      sqlite3_bind_int64(chunk_row, 4, int64_t(text.size() / 4));
      sqlite3_bind_blob(chunk_row, 5, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_step(chunk_row);
      sqlite3_reset(chunk_row);
    }
  }
  // Both statements have to be finalized before the close, since sqlite3_close refuses a
  // connection that still has prepared statements.
  sqlite3_finalize(file_row);
  sqlite3_finalize(chunk_row);
  sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
  // As in a vault at rest: the pages back in the database file, not in the write-ahead log.
  sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(conn);
  return corpus;
}

// The all-core floor: every row's dot product with the query in eight-lane SIMD sums on every hardware
// thread, norms computed once beforehand (not per query), the best kLimit kept per thread and merged.
struct AllCore {
  // Borrowed, not copied: the corpus has to outlive this struct, and its vector must not be
  // resized meanwhile.
  const std::vector<float>* rows = nullptr;
  std::vector<float> inverse_norms;  // 1 / |row|, or 0 for a zero row
  // Counts the calling thread too, so the loops start one worker fewer than this.
  unsigned threads = 1;
};

AllCore prepare_all_core(const std::vector<float>& rows) {
  AllCore a;
  a.rows = &rows;
  // hardware_concurrency may return 0 when the number is unknown; the loops divide by this value,
  // so it is kept at 1 or more.
  a.threads = std::max(1u, std::thread::hardware_concurrency());
  a.inverse_norms.resize(rows.size() / kDim);
  for (size_t r = 0; r < a.inverse_norms.size(); ++r) {
    float ee = 0;
    for (size_t i = 0; i < kDim; ++i) ee += rows[r * kDim + i] * rows[r * kDim + i];
    // A zero row gets 0 as its factor, so its score becomes 0 instead of a NaN that would upset
    // the ordering.
    a.inverse_norms[r] = ee > 0 ? 1.0f / std::sqrt(ee) : 0.0f;
  }
  return a;
}

// The vector extension of GCC and Clang: 32 bytes hold eight floats, and + and * work lane by
// lane.
typedef float Lanes8 __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// GCC builds the function twice, once for AVX2 and once for the plain target, and the loader picks
// the one the processor supports. Other compilers and platforms get the single ordinary build.
__attribute__((target_clones("avx2", "default")))
#endif
float simd_dot(const float* e, const float* q) {
  // Four separate running sums let the processor overlap additions that would otherwise each wait
  // for the previous one.
  Lanes8 d0 = {}, d1 = {}, d2 = {}, d3 = {};
  for (size_t i = 0; i < kDim; i += 32) {
    Lanes8 e0, e1, e2, e3, q0, q1, q2, q3;
    // Rows are aligned for float but not necessarily for 32 bytes, so memcpy does an unaligned
    // load. The offsets 8, 16 and 24 count floats, the length 32 counts bytes.
    std::memcpy(&e0, e + i, 32), std::memcpy(&e1, e + i + 8, 32), std::memcpy(&e2, e + i + 16, 32),
        std::memcpy(&e3, e + i + 24, 32);
    std::memcpy(&q0, q + i, 32), std::memcpy(&q1, q + i + 8, 32), std::memcpy(&q2, q + i + 16, 32),
        std::memcpy(&q3, q + i + 24, 32);
    d0 += e0 * q0, d1 += e1 * q1, d2 += e2 * q2, d3 += e3 * q3;
  }
  const Lanes8 d = (d0 + d1) + (d2 + d3);
  float s = 0;
  for (int l = 0; l < 8; ++l) s += d[l];
  return s;
}

// Returns the row numbers of the best kLimit rows, best first. Each thread scans its own range
// into its own list, and the lists are merged after the join, so no locking is needed.
std::vector<size_t> all_core_loop(const AllCore& a, const std::vector<float>& q) {
  static_assert(kDim % 32 == 0);
  float qq = 0;
  for (float x : q) qq += x * x;
  const float inverse_q = qq > 0 ? 1.0f / std::sqrt(qq) : 0.0f;
  const size_t n = a.inverse_norms.size();
  using Best = std::vector<std::pair<float, size_t>>;
  std::vector<Best> parts(a.threads);
  auto run = [&](size_t from, size_t to, Best& best) {
    for (size_t r = from; r < to; ++r) {
      const float score = simd_dot(a.rows->data() + r * kDim, q.data()) * a.inverse_norms[r] * inverse_q;
      // The list is sorted from best to worst, so back() is the score to beat once it is full.
      // Most rows fail this one comparison and cost no insertion.
      if (best.size() < kLimit || score > best.back().first) {
        // Finds the first entry scoring strictly lower, so equal scores keep row order. With 0.9,
        // 0.7, 0.4 in the list, a new 0.7 goes in before the 0.4.
        auto at = std::upper_bound(best.begin(), best.end(), score, [](float s, const auto& b) { return s > b.first; });
        best.insert(at, {score, r});
        if (best.size() > kLimit) best.pop_back();
      }
    }
  };
  // Rounded up so that the ranges cover every row: 10 rows on 4 threads give 3, 3, 3 and 1. With 5
  // rows the share is 2 and the last range would start at 6, which is why both ends are clamped to
  // n.
  const size_t per = (n + a.threads - 1) / a.threads;
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < a.threads; ++t)
    workers.emplace_back(run, std::min(n, t * per), std::min(n, (t + 1) * per), std::ref(parts[t]));
  // The calling thread takes the first range itself instead of idling until the join.
  run(0, std::min(n, per), parts[0]);
  for (auto& w : workers) w.join();
  Best all;
  // A row among the overall best kLimit is also among the best kLimit of its own range, so these
  // short lists are enough to find the result.
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  // Parts were appended in row order, so a stable sort leaves the lower row first among equal
  // scores.
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<size_t> out;
  for (size_t i = 0; i < all.size() && i < kLimit; ++i) out.push_back(all[i].second);
  return out;
}

// Reading every float once on every hardware thread: what memory alone costs.
float memory_read(const AllCore& a) {
  const std::vector<float>& rows = *a.rows;
  std::vector<float> sums(a.threads);
  auto run = [&](size_t from, size_t to, float& sum) {
    // Sixteen independent sums allow the compiler to use SIMD without reordering float additions,
    // which it may not do for a single sum by default.
    float acc[16] = {};
    for (size_t i = from; i + 16 <= to; i += 16)
      for (size_t l = 0; l < 16; ++l) acc[l] += rows[i + l];
    for (float x : acc) sum += x;
  };
  // The share is computed in blocks of 16 floats, so every range starts on a block boundary. As a
  // row is 24 blocks, the inner loop leaves no floats unread at the end.
  const size_t per = (rows.size() / 16 + a.threads - 1) / a.threads * 16;
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < a.threads; ++t)
    workers.emplace_back(run, std::min(rows.size(), t * per), std::min(rows.size(), (t + 1) * per), std::ref(sums[t]));
  run(0, std::min(rows.size(), per), sums[0]);
  for (auto& w : workers) w.join();
  // The total has no meaning of its own; returning it gives the reads a visible result, so they
  // cannot be optimised away.
  float s = 0;
  for (float x : sums) s += x;
  return s;
}

// The search as first written: every row copied into a hit, scored, all sorted.
size_t straightforward(const std::filesystem::path& file, const std::vector<float>& q) {
  sqlite3* conn = nullptr;
  sqlite3_open(file.c_str(), &conn);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn,
                     "SELECT c.file_id, f.name, c.chunk_index, c.content, c.heading_path, c.embedding, f.path\n"
                     "FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.embedding IS NOT NULL",
                     -1, &st, nullptr);
  std::vector<db::SearchHit> hits;
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
    const std::string path = text(6);
    if (!db::path_under_vault(path, "/vault")) continue;
    // Copied because SQLite's pointer to the blob is valid only until the next step of the
    // statement.
    const std::string blob(static_cast<const char*>(sqlite3_column_blob(st, 5)), size_t(sqlite3_column_bytes(st, 5)));
    const auto e = indexer::embedder::bytes_to_embedding(blob);
    // Both norms are worked out anew for each row, the query's included; this is the work
    // all_core_loop has done beforehand or once per query.
    float dot = 0, ee = 0, qq = 0;
    for (size_t i = 0; i < e.size(); ++i) dot += e[i] * q[i];
    for (float x : e) ee += x * x;
    for (float x : q) qq += x * x;
    hits.push_back({text(0), text(1), sqlite3_column_int64(st, 2), text(3), dot / (std::sqrt(ee) * std::sqrt(qq)), {}});
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return hits.size();
}

// The process's resident memory in MiB.
double resident_mib() {
  // Each pass reads the first word of a line as the key, and ignore then drops the rest of that
  // line. The kernel gives the figure in KiB, and 0 is returned if the entry is absent.
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0.0;
}

constexpr const char* kBaseline = "the all-core SIMD loop";

void line(const char* what, const std::vector<double>& ms, double baseline_p50) {
  const double p50 = bench::percentile(ms, 50), p95 = bench::percentile(ms, 95);
  std::printf("  %-44s p50 %8.2f ms  p95 %8.2f ms  x%.2f vs %s\n", what, p50, p95, p50 / baseline_p50, kBaseline);
}

}  // namespace

int main(int argc, char** argv) {
  setenv(indexer::text_embedding::kHubUrlEnv, "http://127.0.0.1:1", 1);
  if (argc == 5 && std::strcmp(argv[1], "--stand-in") == 0)
    return searchbench::stand_in_main(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)), std::strcmp(argv[4], "after") == 0);
  searchbench::Options options;
  options.self = std::filesystem::read_symlink("/proc/self/exe").string();
  options.exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "lirvex_desktop";
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) options.model = argv[++i];
    else if (std::strcmp(argv[i], "--exe") == 0 && i + 1 < argc) options.exe = argv[++i];
    else sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {100000, 500000, 1000000};
  // A fixed seed makes runs repeatable. The generator carries on from one size to the next, so a
  // size's data also depends on the sizes listed before it.
  std::mt19937 rng(2024);
  std::vector<std::pair<size_t, double>> p50s;
  for (size_t chunks : sizes) {
    bench::ScratchDir dir;
    const auto file = dir.path() / "vault.db";
    {
      // Opening creates the schema that fill inserts into, and the block ends this handle before
      // fill opens its own connection.
      auto setup = db::Database::open(file).value();
      (void)setup->set_setting("vault_root", "/vault");
    }
    const Corpus corpus = fill(file, chunks, rng);
    auto db = db::Database::open(file).value();
    const int runs = chunks > 50000 ? 21 : 41;

    // The first search loads the copy of the vectors.
    const double rss_before = resident_mib();
    double t = bench::now_ms();
    if (!db->merge_semantic({}, unit_vector(rng), kLimit)) return 1;
    const double t_load = bench::now_ms() - t;
    // Growth across the first search stands for the copy. It is read before prepare_all_core
    // allocates the norms, which would otherwise be counted as well.
    const double rss_matrix = resident_mib() - rss_before;
    // For 100,000 chunks: 100,000 * 384 * 4 bytes = 153,600,000 bytes, about 146.5 MiB.
    const double vectors_mib = double(chunks) * kDim * sizeof(float) / (1024.0 * 1024.0);

    const AllCore all_core = prepare_all_core(corpus.vectors);
    std::vector<double> fast, loop, read, plain;
    // Writing each result to a volatile keeps the compiler from dropping the timed calls whose
    // results are otherwise unused.
    volatile float sink = 0;
    for (int r = -1; r < runs; ++r) {  // the first round warms caches and is not counted
      const auto q = unit_vector(rng);
      t = bench::now_ms();
      auto hits = db->merge_semantic({}, q, kLimit);
      const double t_fast = bench::now_ms() - t;
      if (!hits || hits->size() != kLimit) {
        std::fprintf(stderr, "semantic search failed\n");
        return 1;
      }
      t = bench::now_ms();
      auto best = all_core_loop(all_core, q);
      const double t_loop = bench::now_ms() - t;
      t = bench::now_ms();
      sink = sink + memory_read(all_core);
      const double t_read = bench::now_ms() - t;
      double t_plain = 0;
      // Rounds -1 to 2 run the slow scan, and three of them are counted. Larger sizes skip it
      // because it copies every row, text included.
      if (r < 3 && chunks <= 100000) {
        t = bench::now_ms();
        sink = sink + float(straightforward(file, q));
        t_plain = bench::now_ms() - t;
      }
      if (r < 0) continue;
      // Both find the same best chunk.
      if ((*hits)[0].file_id != "file-" + std::to_string(best[0] / kChunksPerFile)) {
        std::fprintf(stderr, "semantic search and the all-core loop disagree\n");
        return 1;
      }
      fast.push_back(t_fast);
      loop.push_back(t_loop);
      read.push_back(t_read);
      if (r < 3 && chunks <= 100000) plain.push_back(t_plain);
    }
    const double base = bench::percentile(loop, 50);
    p50s.emplace_back(chunks, bench::percentile(fast, 50));
    std::printf("semantic search, %zu chunks (limit %zu; %d queries; %u hardware threads)\n", chunks, kLimit, runs,
                std::thread::hardware_concurrency());
    std::printf("  baseline: the all-core SIMD loop: cosine of every row on %u threads, eight-lane sums, norms "
                "computed once beforehand, vectors in this process's memory\n", all_core.threads);
    line("the all-core SIMD loop (baseline)", loop, base);
    line("all-core read of every float (memory floor)", read, base);
    line("semantic search (shared copy)", fast, base);
    std::printf("semantic search at %zu chunks x%.2f vs the all-core SIMD loop\n", chunks, bench::percentile(fast, 50) / base);
    if (!plain.empty()) line("straightforward scan (3 queries)", plain, base);
    std::printf("  first search, loading the copy      %8.1f ms (no copy on disk before)\n", t_load);
    std::printf("  resident memory of the copy         %8.1f MiB for %.1f MiB of vectors (ratio %.3f)\n", rss_matrix,
                vectors_mib, rss_matrix / vectors_mib);

    // Another connection (the desktop indexing while this process serves) stores 1,000 files of 10 chunks.
    {
      // A second connection, while db stays open with its copy already loaded; the next search
      // through db therefore has to take in rows it did not write itself.
      auto writer = db::Database::open(file).value();
      for (int f = 0; f < 1000; ++f) {
        const std::string id = "new-" + std::to_string(f);
        db::VaultFile row;
        row.id = id;
        row.path = "/vault/new/" + id + ".md";
        row.name = id + ".md";
        row.status = db::FileStatus::Indexed;
        row.updated_at = 1;
        (void)writer->upsert_file(row);
        std::vector<db::ChunkRow> rows;
        for (size_t c = 0; c < kChunksPerFile; ++c)
          rows.push_back({"new text " + std::to_string(c), int64_t(c), {}, indexer::embedder::embedding_to_bytes(unit_vector(rng))});
        if (!writer->replace_chunks(id, rows)) return 1;
      }
    }
    t = bench::now_ms();
    if (!db->merge_semantic({}, unit_vector(rng), kLimit)) return 1;
    const double t_catch = bench::now_ms() - t;
    // The catch-up is an estimate: this one search minus the median of the earlier ones, which ran
    // before the extra 10,000 chunks were there.
    std::printf("  search after another connection stored 1,000 files (10,000 chunks): %.2f ms, "
                "of which catching up ~%.2f ms\n", t_catch, t_catch - bench::percentile(fast, 50));

    if (chunks == 100000) {
      std::vector<double> keyword;
      for (int r = 0; r < 200; ++r) {
        std::string q = corpus.words[rng() % corpus.words.size()];
        // Odd rounds add a second word, so half of the 200 queries have one word and half have
        // two. An empty result is accepted; an error ends the run.
        if (r % 2) q += " " + corpus.words[rng() % corpus.words.size()];
        t = bench::now_ms();
        auto hits = db->keyword_search(q, kLimit);
        keyword.push_back(bench::now_ms() - t);
        if (!hits) {
          std::fprintf(stderr, "keyword search failed: %s\n", hits.error().c_str());
          return 1;
        }
      }
      std::printf("keyword search, %zu chunks (limit %zu; 200 queries of one or two words)\n", chunks, kLimit);
      line("keyword_search", keyword, base);
    }
    searchbench::report_shared_copy(file, chunks, options);
    std::fflush(stdout);
  }
  // Each size is compared with the first one given: 500,000 after 100,000 prints a size ratio of
  // 5.0, and a p50 ratio near that means linear growth. A single size prints nothing.
  for (size_t i = 1; i < p50s.size(); ++i)
    std::printf("growth: p50 at %zu chunks / p50 at %zu chunks = %.2f (size ratio %.1f)\n", p50s[i].first,
                p50s[0].first, p50s[i].second / p50s[0].second, double(p50s[i].first) / double(p50s[0].first));
  return 0;
}
