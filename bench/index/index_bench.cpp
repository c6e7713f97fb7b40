// Indexing throughput: a generated vault of N Markdown files (a few chunks each) indexed with the hash
// embedding, for N and 4N files. Linear indexing keeps time(4N)/time(N) near 4. Also the queue: queuing
// 4x as many paths must cost about 4x as much. And a restart: the application's start (the database opened
// anew, the vault walked and queued, the worker run until idle) over N unchanged files against the first
// start over the same files (goal: at most 5 % at 10k files).
//
//   bench_index [N] [--starts]   (default 1000; the vaults go under TMPDIR, so TMPDIR picks the disk measured;
//                                 --starts measures the two starts only)
#include "../common/bench.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/queue/worker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"harbour", "lantern", "orchard", "meadow", "granite", "compass", "willow", "saffron",
                        "glacier", "ember",   "thistle", "marble", "canyon",  "pebble",  "quartz", "falcon"};

std::string section(int file, int part) {
  std::string text = "## Section " + std::to_string(part) + "\n\n";
  for (int i = 0; i < 200; ++i) {
    text += kWords[(file * 7 + part * 3 + i) % 16];
    text += (i % 12 == 11) ? ".\n" : " ";
  }
  return text + "\n\n";
}

void make_vault(const fs::path& folder, int n) {
  fs::create_directories(folder);
  for (int f = 0; f < n; ++f) {
    std::ofstream out(folder / ("note-" + std::to_string(f) + ".md"));
    out << "# Note " << f << "\n\n";
    for (int part = 0; part < 3; ++part) out << section(f, part);
  }
}

struct Run {
  double seconds = 0;
  uint64_t chunks = 0;
  bool ok = false;
};

Run index_vault(const fs::path& work, int n, const std::shared_ptr<indexer::embedder::Embedder>& embedder) {
  fs::remove_all(work);
  make_vault(work / "vault", n);
  auto db = db::Database::open(work / "vault.db", db::OpenOptions{.embedder = embedder->text_embedder()});
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
    return {};
  }
  auto handle = std::make_shared<indexer::worker::IndexerHandle>(
      *db, std::make_shared<const indexer::media::tools::Settings>(), embedder);
  auto start = Clock::now();
  for (int f = 0; f < n; ++f) {
    auto st = handle->index_file(work / "vault" / ("note-" + std::to_string(f) + ".md"));
    if (!st) {
      std::fprintf(stderr, "index failed: %s\n", st.error().c_str());
      return {};
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t chunks = 0;
  if (auto rows = (*db)->all_files_unfiltered())
    for (const auto& r : *rows) chunks += static_cast<uint64_t>(r.chunk_count);
  return {secs, chunks, true};
}

// One start of the indexing as the application makes it: the vault's database opened, a worker, the walk of
// the vault folder, and the wait until the queue is done. Seconds, or a negative number on failure.
double start_over(const fs::path& work, const std::shared_ptr<indexer::embedder::Embedder>& embedder) {
  const auto begin = Clock::now();
  auto db = db::Database::open(work / "vault.db", db::OpenOptions{.embedder = embedder->text_embedder()});
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
    return -1;
  }
  if (auto set = (*db)->set_vault_root((work / "vault").string()); !set) return -1;
  auto handle = std::make_shared<indexer::worker::IndexerHandle>(
      *db, std::make_shared<const indexer::media::tools::Settings>(), embedder);
  if (!indexer::worker::IndexerHandle::spawn_worker(handle)) return -1;
  handle->enqueue_dir(work / "vault");
  while (!handle->status().idle) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  if (handle->status().error_count != 0) return -1;
  return secs;
}

double queue_paths(int n, const std::shared_ptr<indexer::embedder::Embedder>& embedder) {
  indexer::worker::IndexerHandle handle(nullptr, std::make_shared<const indexer::media::tools::Settings>(), embedder);
  auto start = Clock::now();
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < n; ++i)
      handle.enqueue_path("/vault/folder-" + std::to_string(i % 97) + "/n-" + std::to_string(i) + ".md");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = 1000;
  bool starts_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--starts") starts_only = true;
    else n = std::atoi(argv[i]);
  }
  const bench::ScratchDir scratch;  // removed at the end
  const fs::path& work = scratch.path();
  // A private home folder and an unreachable model hub: the hash embedding, never a model download.
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("LIRVEX_MODEL_HUB_URL", "http://127.0.0.1:9", 1);
  const auto embedder = indexer::embedder::Embedder::create({.retry_interval = std::chrono::hours(24)});
  (void)embedder->embed_text("warm up");

  if (!starts_only) {
    const Run small = index_vault(work / "small", n, embedder);
    if (!small.ok) return 1;
    const Run large = index_vault(work / "large", 4 * n, embedder);
    if (!large.ok) return 1;

    std::printf("index %6d files: %7.2f s  %8.1f files/s  (%llu chunks)\n", n, small.seconds, n / small.seconds,
                static_cast<unsigned long long>(small.chunks));
    std::printf("index %6d files: %7.2f s  %8.1f files/s  (%llu chunks)\n", 4 * n, large.seconds,
                4 * n / large.seconds, static_cast<unsigned long long>(large.chunks));
    std::printf("index %d files x%.2f vs index %d files (linear: x4.00)\n", 4 * n, large.seconds / small.seconds, n);
  }

  // The second start over the same unchanged files.
  const fs::path restart = work / "restart";
  make_vault(restart / "vault", n);
  const double first = start_over(restart, embedder);
  const double second = start_over(restart, embedder);
  if (first < 0 || second < 0) return 1;
  std::printf("start over %6d new files:       %7.3f s\n", n, first);
  std::printf("start over %6d unchanged files: %7.3f s\n", n, second);
  std::printf("second start over %d unchanged files x%.3f vs first start over them (goal: <= x0.05)\n", n,
              second / first);
  if (starts_only) return 0;

  const int q = 200 * n;
  double q1 = queue_paths(q, embedder), q4 = queue_paths(4 * q, embedder);
  std::printf("queue %d paths x%.2f vs queue %d paths (each twice; linear: x4.00)\n", 4 * q, q4 / q1, q);
  return 0;
}
