// MCP mode through the pipe: time from process start to the initialize reply, and search_vault round trips
// over a vault of 10k chunks. Baselines from the same run: starting /bin/cat and reading back the same line
// (the floor of any process answering a line), the reference Node MCP server (the npm package
// @modelcontextprotocol/server-filesystem, pinned in reference/package-lock.json) answering the same
// initialize, a ping round trip (the floor of the pipe and the framing), and the same search called
// in-process (what the server adds on top). Every start is spawned and timed by bench_mcp_starter, a C
// program that loaded nothing else. Start-up goals: at least 25x faster than the reference server and
// within 4x of the echo.
//
//   bench_mcp [--exe PATH] [--model DIR] [--searches N] [--starts N] [--files N (of 50 chunks)]
//
// --exe defaults to the lirvex_desktop of this build. Without network the embedding model cannot load and
// search is keyword only; --model DIR (a sentence-model folder such as the tests' generated tiny model,
// build/test/test_models/tiny) is installed into the bench's home so the semantic scan runs as well.
#include "../common/child.h"
#include "db/database.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/text_embedding/model_hub.h"
#include "indexer/text_embedding/sentence_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int g_files = 200;  // --files
constexpr int kChunksPerFile = 50;  // 10,000 chunks by default

const char* kWords[] = {"harbour", "lantern", "orchard", "meadow",  "granite", "compass", "willow",  "saffron",
                        "glacier", "ember",   "thistle", "marble",  "canyon",  "pebble",  "quartz",  "falcon",
                        "river",   "cedar",   "summit",  "beacon",  "copper",  "fern",    "harvest", "island",
                        "juniper", "kettle",  "lagoon",  "mosaic",  "nectar",  "obsidian", "prairie", "raven"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_mcp: %s\n", what.c_str());
  std::exit(1);
}

std::string embedding_bytes(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(384);
  float norm = 0;
  for (auto& x : v) {
    x = dist(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  std::string bytes(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    float x = v[i] / norm;
    std::memcpy(bytes.data() + i * 4, &x, 4);  // little-endian on the machines we build for
  }
  return bytes;
}

void seed_vault(const fs::path& db_path) {
  auto db = db::Database::open(db_path);
  if (!db) die("open " + db_path.string() + ": " + db.error());
  std::mt19937 rng(7);
  for (int f = 0; f < g_files; ++f) {
    db::VaultFile row;
    row.id = "file-" + std::to_string(f);
    row.path = "/vault/note-" + std::to_string(f) + ".md";
    row.name = "note-" + std::to_string(f) + ".md";
    row.status = db::FileStatus::Indexed;
    row.chunk_count = kChunksPerFile;
    row.updated_at = row.created_at = 1700000000 + f;
    if (auto s = (*db)->upsert_file(row); !s) die(s.error());
    std::vector<db::ChunkRow> chunks;
    for (int c = 0; c < kChunksPerFile; ++c) {
      std::string text = "## Part " + std::to_string(c) + "\n";
      for (int w = 0; w < 80; ++w) {
        text += kWords[rng() % kWordCount];
        text += (w % 12 == 11) ? ".\n" : " ";
      }
      text += " tag" + std::to_string(f) + "x" + std::to_string(c);  // one rare word per chunk
      chunks.push_back({text, c, std::string("Part " + std::to_string(c)), embedding_bytes(rng)});
    }
    if (auto s = (*db)->replace_chunks(row.id, chunks); !s) die(s.error());
  }
}

using bench::Child;
using bench::spawn;

// A reply line; the bench cannot go on without one.
std::string reply_of(Child& child) {
  std::string line = child.read_line();
  if (line.empty()) die("the child closed its output");
  return line;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The distinct shared objects in a process's memory map: each one cost the loader a search, a mapping and
// its relocations.
std::set<std::string> mapped_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> objects;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) objects.insert(line.substr(slash));
  }
  return objects;
}

// The model warm-up runs beside initialize; what it has mapped by the reply is counted apart, so the figure
// is what answering initialize itself needed.
struct ObjectCount {
  size_t own = 0;
  size_t warm_up = 0;
};

ObjectCount count_objects(const std::set<std::string>& objects) {
  ObjectCount count;
  for (const auto& path : objects) {
    const auto name = fs::path(path).filename().string();
    const bool warm_up = name.starts_with("libonnxruntime") || name.starts_with("liblirvex_http");
    (warm_up ? count.warm_up : count.own) += 1;
  }
  return count;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

std::string search_request(int id, const std::string& query) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":")" + query + "\"}}}";
}

std::string query_for(int i) {
  // Alternate a common word (many keyword hits) with a rare one (a single hit).
  if (i % 2 == 0) return kWords[(i / 2) % kWordCount];
  return "tag" + std::to_string((i * 37) % g_files) + "x" + std::to_string((i * 11) % kChunksPerFile);
}

// Puts the model files where the embedder of a process with this HOME looks for them.
void install_model(const fs::path& from, const fs::path& cache_dir) {
  namespace te = indexer::text_embedding;
  te::HubOptions hub;
  hub.repo = te::kMiniLmRepo;
  hub.revision = te::kMiniLmRevision;
  const auto folder = te::model_folder(cache_dir, hub);
  fs::create_directories(folder);
  for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "sentence_bert_config.json"}) {
    if (fs::exists(from / name)) fs::copy_file(from / name, folder / name, fs::copy_options::overwrite_existing);
  }
  std::ofstream(folder / ".complete") << hub.revision;
}

}  // namespace

int main(int argc, char** argv) {
  const auto embedder = indexer::embedder::Embedder::create();
  fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lirvex_desktop";
  fs::path model;
  int searches = 1000;
  int starts = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--exe") exe = argv[i + 1];
    else if (flag == "--model") model = argv[i + 1];
    else if (flag == "--searches") searches = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--starts") starts = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--files") g_files = std::max(1, std::atoi(argv[i + 1]));
    else die("unknown option " + flag);
  }
  if (!fs::exists(exe)) die("no executable at " + exe.string() + " (build with -DLIRVEX_DESKTOP=ON)");
  ::signal(SIGPIPE, SIG_IGN);

  char home_template[] = "/tmp/lirvex-bench-mcp-XXXXXX";
  if (!::mkdtemp(home_template)) die("mkdtemp");
  const fs::path home = home_template;
  const fs::path err_file = home / "stderr.txt";
  fs::create_directories(home / ".lirvex");
  // This process embeds queries for the in-process baseline with the same home (and model) as the server.
  ::setenv("HOME", home.c_str(), 1);
  if (!model.empty()) {
    install_model(model, embedder->cache_dir());
    if (!embedder->try_init()) die("the model in " + model.string() + " does not load");
  }
  auto seed_start = Clock::now();
  seed_vault(home / ".lirvex" / "meta.db");
  std::printf("vault: %d chunks in %d files, seeded in %.0f ms\n", g_files * kChunksPerFile, g_files,
              ms(Clock::now() - seed_start));

  // ---- start-up: process start to the initialize reply, against /bin/cat echoing the same line and the
  // reference server answering it; interleaved so that machine load falls on all three alike. A small
  // C program that has loaded nothing else spawns each one and times it, as a shell or a client would.
  const bool have_reference = fs::exists(LIRVEX_MCP_REFERENCE) && fs::exists(LIRVEX_NODE);
  if (!have_reference) std::printf("reference server missing (run scripts/install_deps.sh): %s\n", LIRVEX_MCP_REFERENCE);
  auto timed_start = [&](const std::vector<std::string>& program, const char* what) {
    std::vector<std::string> args = {LIRVEX_MCP_STARTER, kInitialize};
    args.insert(args.end(), program.begin(), program.end());
    Child starter = spawn(args, home, err_file);
    const std::string out = starter.read_line();
    const int status = starter.finish();
    const auto tab = out.find('\t');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || tab == std::string::npos)
      die(std::string(what) + " did not answer initialize and exit with 0: " + out);
    if (program[0] != "/bin/cat" && out.find("\"protocolVersion\"", tab) == std::string::npos)
      die(std::string("unexpected initialize reply from ") + what + ": " + out.substr(tab + 1));
    return std::atof(out.c_str());
  };
  std::vector<double> start_mcp, start_cat, start_reference;
  for (int i = 0; i < starts; ++i) {
    start_cat.push_back(timed_start({"/bin/cat"}, "/bin/cat"));
    if (have_reference) start_reference.push_back(timed_start({LIRVEX_NODE, LIRVEX_MCP_REFERENCE, home.string()}, "the reference server"));
    start_mcp.push_back(timed_start({exe.string(), "--mcp"}, "lirvex --mcp"));
  }
  const double cat_p50 = percentile(start_cat, 50), mcp_start_p50 = percentile(start_mcp, 50);
  std::printf("start to initialize reply (%d starts each, spawned by a C program that loaded nothing else)\n", starts);
  std::printf("  /bin/cat echoing the line (baseline)   p50 %7.2f ms  p95 %7.2f ms\n", cat_p50, percentile(start_cat, 95));
  if (have_reference) {
    const double reference_p50 = percentile(start_reference, 50);
    std::printf("  reference Node MCP server (baseline)   p50 %7.2f ms  p95 %7.2f ms\n", reference_p50,
                percentile(start_reference, 95));
    std::printf("  lirvex --mcp                           p50 %7.2f ms  p95 %7.2f ms\n", mcp_start_p50,
                percentile(start_mcp, 95));
    std::printf("lirvex --mcp start x%.2f vs /bin/cat echo (goal <= x4)\n", mcp_start_p50 / cat_p50);
    std::printf("lirvex --mcp start x%.3f vs the reference Node MCP server (%.1f times faster; goal >= 25)\n",
                mcp_start_p50 / reference_p50, reference_p50 / mcp_start_p50);
  } else {
    std::printf("  lirvex --mcp                           p50 %7.2f ms  p95 %7.2f ms\n", mcp_start_p50,
                percentile(start_mcp, 95));
    std::printf("lirvex --mcp start x%.2f vs /bin/cat echo (goal <= x4)\n", mcp_start_p50 / cat_p50);
  }

  // ---- search round trips through the pipe, against ping round trips and the in-process search
  const fs::path search_err = home / "stderr-search.txt";
  Child mcp = spawn({exe.string(), "--mcp"}, home, search_err);
  mcp.write_line(kInitialize);
  reply_of(mcp);
  const ObjectCount objects = count_objects(mapped_objects(mcp.pid));
  std::printf("shared objects mapped by lirvex --mcp at its initialize reply: %zu", objects.own);
  if (objects.warm_up > 0) std::printf(" (+%zu the model warm-up had opened by then)", objects.warm_up);
  std::printf("\n");
  mcp.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  if (!model.empty()) {
    // Let the warm-up thread finish loading so every timed search takes the same road.
    for (int i = 0; i < 600 && read_text(search_err).find("MiniLM ready") == std::string::npos; ++i) ::usleep(50000);
  }
  std::vector<double> ping_rt, search_rt;
  for (int i = 0; i < searches; ++i) {
    auto t0 = Clock::now();
    mcp.write_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"ping"})");
    reply_of(mcp);
    ping_rt.push_back(ms(Clock::now() - t0));
  }
  size_t hits_seen = 0;
  for (int i = 0; i < searches; ++i) {
    auto t0 = Clock::now();
    mcp.write_line(search_request(i + 1, query_for(i)));
    std::string reply = reply_of(mcp);
    search_rt.push_back(ms(Clock::now() - t0));
    if (reply.find("file_id") != std::string::npos) ++hits_seen;
  }
  const std::string server_status = read_text("/proc/" + std::to_string(mcp.pid) + "/status");
  mcp.finish();

  auto db = db::Database::open(home / ".lirvex" / "meta.db", db::OpenOptions{.embedder = embedder->text_embedder()});
  if (!db) die(db.error());
  std::vector<double> direct;
  for (int i = 0; i < searches; ++i) {
    auto t0 = Clock::now();
    auto hits = (*db)->semantic_search(query_for(i), 5);
    direct.push_back(ms(Clock::now() - t0));
    if (!hits) die(hits.error());
  }

  const double search_p50 = percentile(search_rt, 50), ping_p50 = percentile(ping_rt, 50),
               direct_p50 = percentile(direct, 50);
  std::printf("search_vault round trip (%d queries, %zu with hits): p50 %.3f ms, p95 %.3f ms\n", searches, hits_seen,
              search_p50, percentile(search_rt, 95));
  std::printf("  ping round trip p50 %.3f ms\n", ping_p50);
  std::printf("  in-process semantic_search p50 %.3f ms, p95 %.3f ms\n", direct_p50, percentile(direct, 95));
  std::printf("search_vault round trip x%.1f vs ping round trip\n", search_p50 / ping_p50);
  std::printf("search_vault round trip x%.2f vs in-process semantic_search\n", search_p50 / direct_p50);
  auto kib = [&](const char* key) {
    const auto at = server_status.find(key);
    return at == std::string::npos ? 0.0 : std::atof(server_status.c_str() + at + std::strlen(key));
  };
  const double vectors_mib = double(g_files) * kChunksPerFile * 384 * 4 / (1024.0 * 1024.0);
  std::printf("  server's peak resident memory after the searches: %.1f MiB (now %.1f MiB); the vectors' own size "
              "%.1f MiB\n", kib("VmHWM:") / 1024.0, kib("VmRSS:") / 1024.0, vectors_mib);
  const std::string err_text = read_text(search_err);
  std::printf("  embedding model loaded in the server: %s\n",
              err_text.find("MiniLM ready") != std::string::npos ? "yes (keyword + semantic scan)"
                                                                  : "no (keyword search only)");
  fs::remove_all(home);
  return 0;
}
