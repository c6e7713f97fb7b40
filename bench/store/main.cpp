// Storing N files of 10 chunks each, for N = 1000 and 4000: the time per file must not grow with N.
// The chunk texts are embedded by the hash fallback (no model), the same cost for every file. The
// databases live in memory-backed /dev/shm when there is one, so that disk flushes (a constant per file,
// but noisy) do not hide how the work grows.
#include "../common/bench.h"
#include "db/database.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/text_embedding/model_hub.h"

#include <sqlite3.h>

#include <random>

namespace {

struct Run {
  double first_quarter_ms = 0, last_quarter_ms = 0, total_ms = 0;
};

// Stores `files` files; `rebuild` adds a full rebuild of the full-text index after each, as it once was.
std::filesystem::path scratch_parent() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::path();
}

Run store_files(size_t files, bool rebuild, std::mt19937& rng, const db::OpenOptions& options) {
  bench::ScratchDir dir(scratch_parent());
  auto db = db::Database::open(dir.path() / "vault.db", options).value();
  sqlite3* raw = nullptr;
  sqlite3_open((dir.path() / "vault.db").c_str(), &raw);
  const char* words[] = {"river", "stone", "cloud", "apple", "orange", "walking", "zebra", "quartz", "night", "lamp",
                         "paper", "garden", "window", "silver", "harbor", "meadow"};
  Run run;
  std::vector<double> per_file;
  for (size_t f = 0; f < files; ++f) {
    db::VaultFile row;
    row.id = "file-" + std::to_string(f);
    row.path = "/vault/" + row.id + ".md";
    row.name = row.id + ".md";
    row.status = db::FileStatus::Processing;
    row.updated_at = 1;
    std::vector<std::string> contents;
    for (int c = 0; c < 10; ++c) {
      std::string t;
      for (int w = 0; w < 80; ++w) t += std::string(w ? " " : "") + words[rng() % 16] + std::to_string(rng() % 500);
      contents.push_back(t);
    }
    const double t = bench::now_ms();
    if (!db->upsert_file(row) || !db->store_chunk_embeddings(row.id, contents, {})) {
      std::printf("storing failed\n");
      std::exit(1);
    }
    if (rebuild) sqlite3_exec(raw, "INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')", nullptr, nullptr, nullptr);
    per_file.push_back(bench::now_ms() - t);
  }
  sqlite3_close(raw);
  const size_t quarter = files / 4;
  for (size_t i = 0; i < files; ++i) {
    run.total_ms += per_file[i];
    if (i < quarter) run.first_quarter_ms += per_file[i] / double(quarter);
    if (i >= files - quarter) run.last_quarter_ms += per_file[i] / double(quarter);
  }
  return run;
}

}  // namespace

int main() {
  const auto embedder = indexer::embedder::Embedder::create();
  const db::OpenOptions options{.embedder = embedder->text_embedder()};
  setenv(indexer::text_embedding::kHubUrlEnv, "http://127.0.0.1:1", 1);
  bench::ScratchDir home;
  setenv("HOME", home.path().c_str(), 1);
  (void)std::freopen("/dev/null", "w", stderr);  // the embedder's once-a-minute line about its missing model
  std::mt19937 rng(11);
  std::printf("storing files of 10 chunks (ms per file)\n");
  double per_file_1k = 0;
  for (size_t n : {size_t{1000}, size_t{4000}}) {
    const Run r = store_files(n, false, rng, options);
    const double per_file = r.total_ms / double(n);
    if (n == 1000) per_file_1k = per_file;
    std::printf("  N = %4zu: mean %6.3f  first quarter %6.3f  last quarter %6.3f  last/first %5.2f  mean/mean(N=1000) %5.2f\n",
                n, per_file, r.first_quarter_ms, r.last_quarter_ms, r.last_quarter_ms / r.first_quarter_ms,
                per_file / per_file_1k);
  }
  std::printf("with a full index rebuild after every file, as before (for comparison)\n");
  double per_file_small = 0;
  for (size_t n : {size_t{100}, size_t{400}}) {
    const Run r = store_files(n, true, rng, options);
    const double per_file = r.total_ms / double(n);
    if (n == 100) per_file_small = per_file;
    std::printf("  N = %4zu: mean %6.3f  first quarter %6.3f  last quarter %6.3f  last/first %5.2f  mean/mean(N=100) %5.2f\n",
                n, per_file, r.first_quarter_ms, r.last_quarter_ms, r.last_quarter_ms / r.first_quarter_ms,
                per_file / per_file_small);
  }
  return 0;
}
