// The stdio loop: line framing, reply writing and when the server stops.
#include "db/embedding_matrix.h"
#include "db/vector_store.h"
#include "mcp/server.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "support/text_embedder.h"
#include "vault_fixture.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using mcptest::VaultFixture;

std::string ping(int id) { return R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" "\n"; }

// Runs the server over a pipe fed with `input` (written by a separate thread in small pieces so lines
// arrive split across reads) and returns everything it wrote.
std::string serve_bytes(db::Database& db, const std::string& input) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread writer([&] {
    for (size_t pos = 0; pos < input.size();) {
      size_t n = std::min<size_t>(7001, input.size() - pos);
      ssize_t w = write(in[1], input.data() + pos, n);
      if (w <= 0) break;
      pos += static_cast<size_t>(w);
    }
    close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  });
  mcp::server::serve(db, in[0], out[1]);
  close(out[1]);
  close(in[0]);  // the writer may still be blocked when the server stopped early
  writer.join();
  reader.join();
  close(out[0]);
  return output;
}

TEST(McpServe, FramesLinesAndAnswersInOrder) {
  VaultFixture vault;
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const std::string big_query = std::string(200000, 'x');
  const Case cases[] = {
      {"line feeds", ping(1) + "\n" + ping(2) + "\n", pong(1) + pong(2)},
      {"carriage return before line feed", ping(1) + "\r\n" + ping(2) + "\r\n", pong(1) + pong(2)},
      {"last line without line feed", ping(1) + "\n" + ping(2), pong(1) + pong(2)},
      {"dropped lines in between", "\n" + ping(1) + "\n{oops\n\n" + ping(2) + " trailing\n" + ping(3) + "\n",
       pong(1) + pong(3)},
      {"notifications get nothing", R"({"method":"notifications/initialized"})" "\n" + ping(4) + "\n", pong(4)},
      {"a line longer than one read",
       ping(2) + "\n" + R"({"id":1,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":")" +
           big_query + "\"}}}\n",
       pong(2) + R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"[]","type":"text"}]}})" "\n"},
      {"input that is not UTF-8 stops the server", ping(1) + "\n\xFF\n" + ping(2) + "\n", pong(1)},
      {"invalid UTF-8 inside a string stops it too", ping(1) + "\n{\"id\":2,\"method\":\"\xC3\x28\"}\n" + ping(3) + "\n",
       pong(1)},
      {"a surrogate encoded in UTF-8 stops it", ping(1) + "\n\"\xED\xA0\x80\"\n" + ping(3) + "\n", pong(1)},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_bytes(vault.db(), c.input), c.output) << c.name;
  }
}

TEST(McpServe, WriteFailuresAreIgnoredAndReadingGoesOn) {
  VaultFixture vault;
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);  // the client stopped reading
  std::string input = ping(1) + "\n" + ping(2) + "\n";
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // A request after the failed writes still gets read: the server consumes the pipe to its end.
  std::string last = ping(3) + "\n";
  ASSERT_EQ(write(in[1], last.data(), last.size()), static_cast<ssize_t>(last.size()));
  close(in[1]);
  mcp::server::serve(vault.db(), in[0], out[1]);
  char probe;
  EXPECT_EQ(read(in[0], &probe, 1), 0) << "the whole input was read";
  close(in[0]);
  close(out[1]);
}

TEST(McpServe, ReadErrorStopsTheServer) {
  VaultFixture vault;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int bad = open("/", O_RDONLY | O_DIRECTORY);  // read() on a directory fails with EISDIR
  ASSERT_GE(bad, 0);
  mcp::server::serve(vault.db(), bad, out[1]);
  close(bad);
  close(out[1]);
  char buf[16];
  EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
  close(out[0]);
}

// The largest memory this process has held so far, in kB.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A line far longer than any request is answered with an error as soon as it passes the limit, the rest of
// it is dropped unread into memory, and the next line is served.
TEST(McpServe, AnOverlongLineIsRefusedWithoutHoldingItAndServingGoesOn) {
  testsupport::in_fresh_process([] {
    VaultFixture vault;
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const long before = peak_kb();
    std::thread writer([&] {
      const std::string piece(1 << 20, 'x');
      for (int i = 0; i < 512; ++i) {
        if (write(in[1], piece.data(), piece.size()) != ssize_t(piece.size())) break;
      }
      const std::string rest = "\n" + ping(2) + "\n";
      EXPECT_EQ(write(in[1], rest.data(), rest.size()), ssize_t(rest.size()));
      close(in[1]);
    });
    std::string output;
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, size_t(n));
    });
    mcp::server::serve(vault.db(), in[0], out[1]);
    close(out[1]);
    writer.join();
    reader.join();
    close(in[0]);
    close(out[0]);
    const size_t nl = output.find('\n');
    ASSERT_NE(nl, std::string::npos) << output;
    const std::string refused = output.substr(0, nl + 1);
    EXPECT_TRUE(refused.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":")")) << refused;
    EXPECT_EQ(output.substr(nl + 1), pong(2));
    const long grown_kb = peak_kb() - before;
    EXPECT_LT(grown_kb, 256 * 1024) << "the server held " << grown_kb << " kB for a 512 MiB line";
  });
}

// The server keeps its list_files answer between calls: it must still be the answer of the moment, also
// after a change made through another connection.
TEST(McpServe, ListFilesAnswersFollowTheDatabase) {
  VaultFixture vault;
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::thread server([&] {
    mcp::server::serve(vault.db(), in[0], out[1]);
    close(out[1]);
  });
  std::string pending;
  auto ask = [&](int id) {
    const std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"list_files"}})";
    const std::string bytes = line + "\n";
    EXPECT_EQ(write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    char buf[4096];
    while (pending.find('\n') == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return std::string();
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string reply = pending.substr(0, pending.find('\n'));
    pending.erase(0, reply.size() + 1);
    // Each answer is the one the server gives a request it has never seen before.
    EXPECT_EQ(reply, mcp::server::handle_line(vault.db(), line).value_or("")) << id;
    return reply;
  };
  const std::string first = ask(1);
  EXPECT_NE(first.find("notes.md"), std::string::npos) << first;
  EXPECT_EQ(ask(2), first.substr(0, first.find(R"("id":1)")) + R"("id":2)" + first.substr(first.find(R"("id":1)") + 6));

  auto other = db::Database::open(vault.path() / "vault.db", testsupport::db_options());
  ASSERT_TRUE(other.ok()) << other.error();
  db::VaultFile added;
  added.id = "f2";
  added.path = "/vault/added \"quoted\".md";
  added.name = "added \"quoted\".md";
  added.updated_at = added.created_at = 1700000200;
  ASSERT_TRUE((*other)->upsert_file(added).ok());
  const std::string third = ask(3);
  EXPECT_NE(third.find(R"(added \\\"quoted\\\".md)"), std::string::npos) << third;

  close(in[1]);
  server.join();
  close(in[0]);
  close(out[0]);
}

}  // namespace

// A search that waits for the copy of the vectors (another process holds it) holds up no other request:
// a ping and another tool call sent after it are answered while it waits, and the search is answered once
// the copy is free.
TEST(McpServe, RequestsBehindAWaitingSearchAreAnsweredWhileTheSearchWaits) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir dir;
    testsupport::ScopedEnv home("HOME", (dir.path() / "home").c_str());
    testsupport::install_tiny_model();
    testing::internal::CaptureStderr();
    ASSERT_NE(testsupport::embedder()->try_init(), nullptr);
    testing::internal::GetCapturedStderr();
    const auto file = dir.path() / "v.db";
    auto database = db::Database::open(file, testsupport::db_options()).value();
    db::VaultFile f;
    f.id = "pets";
    f.path = "/v/pets.md";
    f.name = "pets.md";
    f.status = db::FileStatus::Indexed;
    f.updated_at = 1;
    ASSERT_TRUE(database->upsert_file(f));
    ASSERT_TRUE(database->store_chunk_embeddings("pets", {"my dog has a fluffy tail"}, {}));
    database->set_search_lock_wait(std::chrono::minutes(5));
    auto held = db::detail::VectorStore::open_shared(db::detail::vector_file_for(file), db::detail::EmbeddingMatrix::kFormat);
    ASSERT_TRUE(held && held->lock(true, std::chrono::minutes(1)));
    // As a server's start does: the copy loads on a thread of its own, which now waits for the lock, and
    // a search waits for that load without holding the database.
    database->load_search_copy_in_background();

    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::thread server([&] {
      mcp::server::serve(*database, in[0], out[1]);
      close(out[1]);
    });
    const std::string input =
        R"({"id":1,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":"puppy"}}})" "\n" +
        ping(2) + "\n" +
        R"({"id":3,"method":"tools/call","params":{"name":"get_file_section","arguments":{"file_id":"pets","chunk_index":0}}})"
        "\n";
    ASSERT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    std::string pending;
    auto next_line = [&] {
      char buf[4096];
      while (pending.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) return std::string("(no reply)");
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) return std::string("(end)");
        pending.append(buf, size_t(n));
      }
      const size_t nl = pending.find('\n');
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      return line;
    };
    std::set<std::string> behind{next_line(), next_line()};  // in either order
    EXPECT_EQ(behind, (std::set<std::string>{
                          pong(2), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"my dog has a fluffy tail",)"
                                   R"("type":"text"}]}})" "\n"}))
        << "a request waited behind the search";
    held->unlock();
    const std::string search = next_line();
    EXPECT_NE(search.find(R"("id":1,"result":{"content")"), std::string::npos) << search;
    EXPECT_NE(search.find("fluffy tail"), std::string::npos) << search;
    close(in[1]);
    server.join();
    close(in[0]);
    close(out[0]);
  });
}
