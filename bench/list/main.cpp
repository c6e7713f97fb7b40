// The file list the window polls, at 20,000 files: unchanged (answered from the kept JSON) and changed
// (another connection changed one row's status, as the indexer does), against an MCP ping handled in the
// same process, against reading the same rows through the SQLite library, and against the sqlite3 tool
// reading them. Figures are milliseconds per call.
//
//   bench_list [FILES]
#include "../common/bench.h"
#include "db/database.h"
#include "mcp/server.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// library_read's loop has the number of columns, ten, written into it, so the two must change
// together. The text also goes between double quotes in a shell command, so it must hold no double
// quote, dollar sign or backtick.
constexpr const char* kRows =
    "SELECT id, path, name, mime, size_bytes, status, error_message, chunk_count, updated_at, created_at "
    "FROM files ORDER BY created_at DESC, name";

// Inserts straight through SQLite into a files table that has to exist already, which is why main
// opens and closes a Database first. The single transaction spares a commit per row.
void fill(const std::filesystem::path& file, size_t files) {
  sqlite3* conn = nullptr;
  sqlite3_open(file.c_str(), &conn);
  sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn,
                     "INSERT INTO files(id, path, name, mime, size_bytes, status, chunk_count, updated_at, created_at) "
                     "VALUES(?1, ?2, ?3, 'text/markdown', 4096, 'indexed', 10, ?4, ?4)",
                     -1, &st, nullptr);
  for (size_t f = 0; f < files; ++f) {
    // Row 0 gets the suffix 100000. main builds ids by the same rule to pick the row it changes,
    // so the two have to stay alike.
    const std::string id = "0f5c7a1e-" + std::to_string(100000 + f);
    const std::string name = "meeting notes " + std::to_string(f) + ".md";
    const std::string path = "/home/someone/Vault/projects/area " + std::to_string(f % 40) + "/" + name;
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, int64_t(1700000000 + f));
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(conn);
}

// Opens, prepares and closes on every call, so its time covers more than stepping through rows.
// Asking for the byte length of an integer column makes SQLite turn it into text, which adds that
// cost; NULL counts 0.
size_t library_read(const std::filesystem::path& file) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn, kRows, -1, &st, nullptr);
  size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW)
    for (int i = 0; i < 10; ++i) bytes += size_t(sqlite3_column_bytes(st, i));
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return bytes;
}

// Percentiles go by nearest rank: of 41 samples, p50 is the 21st smallest and p95 the 39th. The
// ratio divides p50 by `base`, the median of the chosen baseline.
void line(const char* what, const std::vector<double>& ms, double base) {
  const double p50 = bench::percentile(ms, 50), p95 = bench::percentile(ms, 95);
  std::printf("  %-46s p50 %9.4f ms  p95 %9.4f ms  ratio p50 %8.2f\n", what, p50, p95, p50 / base);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  bench::ScratchDir dir;
  const auto file = dir.path() / "vault.db";
  {
    auto setup = db::Database::open(file).value();
    (void)setup->set_setting("vault_root", "/home/someone/Vault");
  }
  fill(file, files);
  auto db = db::Database::open(file).value();
  auto indexer = db::Database::open(file).value();  // the writer in the other process
  const std::string tool_dir = dir.path().string();
  const std::string cli = "sqlite3 '" + file.string() + "' \"" + kRows + "\" > /dev/null";

  const int runs = 41;
  std::vector<double> ping, unchanged, changed, mcp_unchanged, library, tool;
  size_t sink = 0;
  // Pass -1 warms up and is dropped before samples are stored. Each pass changes row r + 1, from
  // row 0 to row 41, so at least 42 files are needed for every pass to have a row of its own.
  for (int r = -1; r < runs; ++r) {
    double t = bench::now_ms();
    auto pong = mcp::server::handle_line(*db, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    const double t_ping = bench::now_ms() - t;
    if (!pong) return 1;

    (void)indexer->mark_file_error("0f5c7a1e-" + std::to_string(100000 + r + 1), "changed");
    t = bench::now_ms();
    // Has to come right after the change: this call meets the altered row, and the next one, with
    // no write between them, can be answered from the JSON kept here.
    auto built = db->list_files_json();
    const double t_changed = bench::now_ms() - t;
    t = bench::now_ms();
    auto kept = db->list_files_json();
    const double t_unchanged = bench::now_ms() - t;
    if (!built || !kept || kept->text != built->text) return 1;
    sink += kept->text->size();

    t = bench::now_ms();
    auto listed = mcp::server::handle_line(*db, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_files"}})");
    const double t_mcp = bench::now_ms() - t;
    if (!listed) return 1;

    t = bench::now_ms();
    sink += library_read(file);
    const double t_library = bench::now_ms() - t;
    double t_tool = 0;
    // Passes -1 to 9 start the tool, 11 times in all, and 10 samples are kept. The time includes
    // the shell that std::system starts.
    if (r < 10) {
      t = bench::now_ms();
      if (std::system(cli.c_str()) != 0) return 1;
      t_tool = bench::now_ms() - t;
    }
    if (r < 0) continue;
    ping.push_back(t_ping);
    unchanged.push_back(t_unchanged);
    changed.push_back(t_changed);
    mcp_unchanged.push_back(t_mcp);
    library.push_back(t_library);
    if (r < 10) tool.push_back(t_tool);
  }
  std::printf("file list of %zu files (%zu bytes of JSON; %d calls each)\n", files,
              db->list_files_json()->text->size(), runs);
  const double base_ping = bench::percentile(ping, 50), base_read = bench::percentile(library, 50);
  std::printf(" against ping:\n");
  line("MCP ping in process (baseline)", ping, base_ping);
  line("list_files_json, unchanged", unchanged, base_ping);
  line("MCP list_files tool, unchanged", mcp_unchanged, base_ping);
  std::printf(" against reading the rows:\n");
  line("SQLite library reading the rows (baseline)", library, base_read);
  line("sqlite3 tool reading the rows (10 runs)", tool, base_read);
  line("list_files_json, changed", changed, base_read);
  std::printf(" against the sqlite3 tool:\n");
  line("list_files_json, changed", changed, bench::percentile(tool, 50));
  // The byte totals feed the exit status, so the reads have a visible use; a total of 0 reports
  // failure.
  return sink == 0;
}
