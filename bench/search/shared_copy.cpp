// The copy of the vectors that processes share: what loading it costs against the sqlite3 CLI reading the
// same blobs, how soon a second process answers its first search, and the memory of a window stand-in
// plus three `--mcp` processes after one search each, against the same four each keeping their own copy.
#include "shared_copy.h"

#include "../common/bench.h"
#include "../common/child.h"
#include "db/database.h"
#include "db/embedding_matrix.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/text_embedding/model_hub.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace searchbench {
namespace {

namespace fs = std::filesystem;

std::vector<float> random_query(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(384);
  for (float& x : v) x = normal(rng);
  return v;
}

using bench::Child;
using bench::spawn;

// Resident memory of a process (MiB): everything, its proportional share of shared pages, its own pages.
struct Memory {
  double rss = 0, pss = 0, own = 0;
};
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    if (!(fields >> key >> kib)) continue;  // the first line names the range
    if (key == "Rss:") m.rss = kib / 1024.0;
    else if (key == "Pss:") m.pss = kib / 1024.0;
    else if (key == "Private_Clean:" || key == "Private_Dirty:") m.own += kib / 1024.0;
  }
  return m;
}

double median(std::vector<double> v) { return bench::percentile(std::move(v), 50); }

// The stand-in answers one line: its first search (after opening the database and starting the load
// as the window and --mcp do), then the p50 of warm ones; it then waits for its input to end.
Child start_stand_in(const std::string& self, const fs::path& database, unsigned seed, bool after_load = false) {
  return spawn({self, "--stand-in", database.string(), std::to_string(seed), after_load ? "after" : "at-once"});
}

std::string search_request(int id) {
  // A word in no chunk: no keyword hit, so the reply stays empty until the model answers semantically.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":"qqzx vector"}}})";
}

// An --mcp process serving `home`'s meta database, after one semantic search.
Child start_mcp(const fs::path& exe, const fs::path& home) {
  Child c = spawn({exe.string(), "--mcp"}, home);
  c.write_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  c.read_line();
  for (int id = 1; id < 2000; ++id) {
    c.write_line(search_request(id));
    const std::string reply = c.read_line();
    if (reply.empty() || reply.find(R"(\"file_id\")") != std::string::npos) break;
    ::usleep(20000);  // the model is still loading: keyword search only, nothing found
  }
  return c;
}

struct Four {
  double pss = 0, own = 0, rss = 0;
};

// The window stand-in and three --mcp processes on `home`'s meta database, after one search each.
Four four_processes(const std::string& self, const fs::path& exe, const fs::path& home) {
  std::vector<Child> children;
  children.push_back(start_stand_in(self, home / ".lirvex/meta.db", 1));
  children.back().read_line();
  for (int i = 0; i < 3; ++i) children.push_back(start_mcp(exe, home));
  Four f;
  for (auto& c : children) {
    const Memory m = memory_of(c.pid);
    f.pss += m.pss, f.own += m.own, f.rss += m.rss;
  }
  for (auto& c : children) c.finish();
  return f;
}

void install_model(const fs::path& from, const fs::path& home) {
  namespace te = indexer::text_embedding;
  te::HubOptions hub;
  hub.repo = te::kMiniLmRepo;
  hub.revision = te::kMiniLmRevision;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  const auto folder = te::model_folder(indexer::embedder::default_cache_dir(), hub);
  ::setenv("HOME", saved.c_str(), 1);
  fs::create_directories(folder);
  for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "sentence_bert_config.json"})
    if (fs::exists(from / name)) fs::copy_file(from / name, folder / name, fs::copy_options::overwrite_existing);
  std::ofstream(folder / ".complete") << hub.revision;
}

// Whether the shared file holds a whole copy: its header marked valid and no writer at work.
bool copy_written(const fs::path& file) {
  using Header = db::detail::VectorStore::Header;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Header h{};
  const bool read = ::pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h);
  ::close(fd);
  return read && h.format == db::detail::EmbeddingMatrix::kFormat && h.valid && !h.busy;
}

}  // namespace

int stand_in_main(const char* database, unsigned seed, bool after_load) {
  auto db = db::Database::open(database);
  if (!db) return 1;
  (*db)->load_search_copy_in_background();
  if (after_load) (*db)->wait_for_search_copy();
  const auto q = random_query(seed);
  double t = bench::now_ms();
  if (!(*db)->merge_semantic({}, q, 10)) return 1;
  const double first = bench::now_ms() - t;
  std::vector<double> warm;
  for (int i = 0; i < 15; ++i) {
    const auto qi = random_query(seed * 100 + unsigned(i));
    t = bench::now_ms();
    if (!(*db)->merge_semantic({}, qi, 10)) return 1;
    warm.push_back(bench::now_ms() - t);
  }
  std::printf("%.3f %.3f %d\n", first, median(warm), (*db)->search_copy_shared() ? 1 : 0);
  std::fflush(stdout);
  char sink[256];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  return 0;
}

void report_shared_copy(const fs::path& database, size_t, const Options& options) {
  size_t chunks = 0;  // what the vault holds now, the rows other parts of the bench added included
  {
    auto counting = db::Database::open(database).value();
    db::Database::Lock lock(*counting);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lock.conn(), "SELECT count(*) FROM chunks WHERE embedding IS NOT NULL", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) chunks = size_t(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  const double vectors_mib = double(chunks) * 384 * sizeof(float) / (1024.0 * 1024.0);
  const fs::path vector_file = db::detail::vector_file_for(database);
  std::printf("the shared copy of the vectors, %zu chunks (%.1f MiB of vectors)\n", chunks, vectors_mib);

  // Loading: the full load a process does when no copy is on disk (reading the rows, writing the shared
  // file, mapping it), against the sqlite3 CLI reading the same rows' ids and blobs from the same (cached)
  // database with its output discarded; interleaved, so that machine load falls on both alike.
  const std::string cli_query = "SELECT id, file_id, chunk_index, embedding FROM chunks WHERE embedding IS NOT NULL";
  std::vector<double> cli, load;
  for (int round = 0; round < 5; ++round) {
    double t = bench::now_ms();
    Child c = spawn({"sqlite3", "-readonly", database.string(), cli_query}, {}, {}, true);
    c.finish();
    cli.push_back(bench::now_ms() - t);

    std::error_code ec;
    fs::remove(vector_file, ec);
    auto fresh = db::Database::open(database).value();
    t = bench::now_ms();
    fresh->load_search_copy_in_background();
    fresh->wait_for_search_copy();
    load.push_back(bench::now_ms() - t);
  }
  std::printf("  baseline: sqlite3 -readonly DB \"%s\" > /dev/null (process start included)\n", cli_query.c_str());
  std::printf("  sqlite3 CLI reading the blobs (baseline)   p50 %8.1f ms\n", median(cli));
  std::printf("  full load into the shared file             p50 %8.1f ms\n", median(load));
  std::printf("full load of the copy x%.2f vs the sqlite3 CLI reading the same blobs (goal <= x1.5)\n",
              median(load) / median(cli));

  // A second process on a vault whose copy is on disk: its first search against its warm ones. Sent at
  // once, the first search waits for the start-up load (mapping the copy); in the window and --mcp the
  // model's warm-up comes first, and the first search finds the load done.
  for (bool after_load : {false, true}) {
    std::vector<double> ratios;
    for (unsigned seed = 7; seed < 10; ++seed) {
      Child c = start_stand_in(options.self, database, seed, after_load);
      std::istringstream line(c.read_line());
      double first = 0, warm = 0;
      int shared = 0;
      line >> first >> warm >> shared;
      c.finish();
      std::printf("  a new process (%s), first search %s: %.2f ms, warm search p50 %.2f ms\n",
                  shared ? "shared copy" : "own copy", after_load ? "after its start-up load" : "sent at once", first, warm);
      ratios.push_back(first / warm);
    }
    std::printf("a new process's first search %s x%.2f vs its warm search (median of 3 processes%s)\n",
                after_load ? "after its start-up load" : "sent at once at start-up", median(ratios),
                after_load ? "; goal <= x2" : "");
  }

  // Memory of the window stand-in and three --mcp processes, after one search each.
  if (options.model.empty() || !fs::exists(options.exe)) {
    std::printf("  memory of four processes: skipped (give --model DIR and build lirvex_desktop)\n");
    return;
  }
  bench::ScratchDir homes;
  auto make_home = [&](const char* name, bool with_vault) {
    const fs::path home = homes.path() / name;
    fs::create_directories(home / ".lirvex");
    install_model(options.model, home);
    if (with_vault) {
      fs::create_symlink(database, home / ".lirvex/meta.db");
    } else {  // one chunk, so that a search shows when the model is ready
      auto one = db::Database::open(home / ".lirvex/meta.db").value();
      db::VaultFile f;
      f.id = "one";
      f.path = "/vault/one.md";
      f.name = "one.md";
      f.status = db::FileStatus::Indexed;
      f.updated_at = 1;
      (void)one->upsert_file(f);
      (void)one->replace_chunks("one", {{"one", 0, {}, indexer::embedder::embedding_to_bytes(random_query(3))}});
    }
    return home;
  };
  const fs::path idle = make_home("idle", false), vault = make_home("vault", true);
  // The same four on a vault of one chunk: what the processes hold besides the vectors (model, libraries).
  const Four empty = four_processes(options.self, options.exe, idle);
  // Each process its own copy, as before: the shared file's name is taken, so none can share it.
  std::error_code ec;
  fs::remove(vector_file, ec);
  fs::create_directory(vector_file, ec);
  const Four own = four_processes(options.self, options.exe, vault);
  fs::remove(vector_file, ec);
  const Four shared = four_processes(options.self, options.exe, vault);
  auto row = [&](const char* what, const Four& f) {
    std::printf("  %-44s PSS %8.1f MiB, above idle %8.1f MiB = %.2fx the vectors (RSS %.1f MiB)\n", what, f.pss,
                f.pss - empty.pss, (f.pss - empty.pss) / vectors_mib, f.rss);
  };
  std::printf("  window stand-in + 3 --mcp processes after one search each (idle: the same four on a vault of one chunk, "
              "PSS %.1f MiB)\n", empty.pss);
  row("each process its own copy (baseline)", own);
  row("one shared copy", shared);
  std::printf("memory of four processes above idle x%.2f vs the vectors' size (goal <= x1.3); x%.2f vs each its own "
              "copy\n", (shared.pss - empty.pss) / vectors_mib, (shared.pss - empty.pss) / (own.pss - empty.pss));

  // A real --mcp start, as a client sees it: searches sent every 20 ms from spawn on until one is answered
  // semantically (the model's warm-up and the load of the copy both behind it), then warm ones; every
  // figure includes embedding the query. Without a copy on disk the start loads it in full. A first search
  // is one sample per start: with the copy on disk, starts are cheap and five give a steadier median.
  for (bool on_disk : {false, true}) {
    std::vector<double> ready, loaded, first, warm, cli_runs;
    const int starts = on_disk ? 5 : 3;
    for (int round = 0; round < starts; ++round) {
      double t = bench::now_ms();
      Child cli_child = spawn({"sqlite3", "-readonly", database.string(), cli_query}, {}, {}, true);
      cli_child.finish();
      cli_runs.push_back(bench::now_ms() - t);
      if (!on_disk) fs::remove(vector_file, ec);
      const double start = bench::now_ms();
      // Without a copy on disk: when the start has written the whole copy, as the header shows it.
      std::atomic<double> copy_done{0};
      std::jthread watcher;
      if (!on_disk)
        watcher = std::jthread([&](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (copy_written(vector_file)) {
              copy_done = bench::now_ms() - start;
              return;
            }
            ::usleep(500);
          }
        });
      Child c = spawn({options.exe.string(), "--mcp"}, vault);
      c.write_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
      c.read_line();
      double first_ms = 0;
      for (int id = 1; id < 100000; ++id) {
        const double sent = bench::now_ms();
        c.write_line(search_request(id));
        const std::string reply = c.read_line();
        if (reply.empty()) break;
        if (reply.find(R"(\"file_id\")") != std::string::npos) {
          first_ms = bench::now_ms() - sent;
          ready.push_back(bench::now_ms() - start);
          break;
        }
        ::usleep(20000);
      }
      first.push_back(first_ms);
      std::vector<double> warm_here;
      for (int id = 0; id < 15; ++id) {
        const double sent = bench::now_ms();
        c.write_line(search_request(200000 + id));
        c.read_line();
        warm_here.push_back(bench::now_ms() - sent);
      }
      warm.push_back(median(warm_here));
      c.finish();
      if (!on_disk) {
        watcher.request_stop();
        watcher.join();
        loaded.push_back(copy_done);
      }
    }
    const char* what = on_disk ? "copy on disk" : "no copy on disk";
    std::printf("  a real --mcp start (%s, median of %d starts): first semantic answer %.1f ms after spawn, its "
                "search %.1f ms, warm search p50 %.1f ms; sqlite3 CLI reading the blobs %.1f ms\n",
                what, starts, median(ready), median(first), median(warm), median(cli_runs));
    if (!on_disk) {
      std::printf("  a real --mcp start (no copy on disk): the whole copy written %.1f ms after spawn, the model's "
                  "warm-up running as the start runs it\n", median(loaded));
      std::printf("a real --mcp start with no copy on disk: full load of the copy x%.2f vs the sqlite3 CLI reading "
                  "the same blobs (goal <= x1.5; model warm-up as in a start)\n", median(loaded) / median(cli_runs));
      std::printf("a real --mcp start with no copy on disk: first semantic answer x%.2f vs the sqlite3 CLI reading "
                  "the same blobs (the full load, then the model's warm-up)\n", median(ready) / median(cli_runs));
    }
    std::printf("a real --mcp start (%s): its first semantic search x%.2f vs a warm one (medians of %d starts; "
                "goal <= x2; query embedding included)\n", what, median(first) / median(warm), starts);
  }
}

}  // namespace searchbench
