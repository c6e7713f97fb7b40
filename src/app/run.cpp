#include "app/run.h"

#include "account/home.h"
#include "app/desktop.h"
#include "indexer/text_embedding/embedder.h"
#include "mcp/server.h"
#include "util/log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace app {
namespace {

// `warmup` is the caller's: the model load it starts outlives this function.
int run_mcp_mode(std::jthread& warmup) {
  // Before anything can print: standard output is the protocol channel.
  mcp::server::claim_stdout();
  auto embedder = indexer::embedder::Embedder::create();

  // A client only reads: its open never waits for the window's writes.
  const db::OpenOptions reader{.reader = true, .embedder = embedder->text_embedder()};
  auto meta = db::Database::open(account::meta_db_path(), reader);
  if (!meta) meta = db::Database::open(account::meta_db_path(), reader);
  if (!meta) {
    util::log::write("app", "meta database could not be opened: " + meta.error());
    return 101;
  }
  auto chosen = choose_served_database(std::move(meta).value(), reader);
  if (!chosen) {
    // Answering from another database would be answering wrongly: every tool call says why instead.
    util::log::write("app", chosen.error());
    mcp::server::run_stdio_mcp_unavailable(chosen.error());
    return 0;
  }
  db::DatabasePtr served = std::move(chosen).value();

  // The vectors that semantic search scans, loaded ahead so that the first search need not: first,
  // since the model's warm-up beside it slowed a large load by half; the warm-up follows once the load
  // is over, and searches until then answer from the keyword index. Its wait has the bound a semantic
  // search's has: a model ready sooner would only make searches wait for the load instead.
  served->load_search_copy_in_background();
  try {
    warmup = std::jthread([embedder, loading = served] {
      loading->wait_for_search_copy();
      embedder->warmup();
    });
  } catch (const std::system_error& e) {
    util::log::write("app", std::string("could not start the model warm-up thread: ") + e.what());
    return 101;
  }

  mcp::server::run_stdio_mcp(std::move(served));
  return 0;
}

}  // namespace

bool wants_mcp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--mcp") == 0) return true;
  }
  return false;
}

util::Result<db::DatabasePtr> choose_served_database(db::DatabasePtr meta, const db::OpenOptions& options) {
  auto active = meta->get_setting("active_user_id");
  if (!active || !active->has_value() || (*active)->empty()) return meta;
  auto user = account::open_user_database(**active, options);
  if (user) return std::move(user).value();
  if (user.error_kind() == util::ErrorKind::damaged) {
    return util::err("The vault of the signed-in account cannot be read: its database file is damaged (" +
                         user.error() + "). Lirvex has changed nothing in it.",
                     util::ErrorKind::damaged);
  }
  return meta;
}

int run(int argc, char** argv) {
  // Writing to a pipe whose reader quit must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!wants_mcp(argc, argv)) return run_desktop(argc, argv);

  std::jthread warmup;
  int status = run_mcp_mode(warmup);
  // The client is gone; the warm-up may still be downloading or loading the model, which cannot be cut
  // short and is of no use now. The process ends without waiting for it (and without running static
  // destructors under it).
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace app
