// A backup run with nothing changed over 10,000 indexed files: every text is read and hashed again, and no
// text goes out. Its time is set against sha256sum hashing the same texts from files in the same run; the
// bytes that reach the fake service are counted.
#include "../common/bench.h"
#include "account/workspace.h"
#include "auth/supabase.h"
#include "cloud/sync.h"
#include "db/database.h"
#include "util/json.h"
#include "util/process.h"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// Each file's path becomes an argument of one sha256sum command, so this count is bounded by the
// system's limit on the length of an argument list.
constexpr size_t kFiles = 10000;

// Appends whole sentences until the text reaches 2,000 bytes, so it can end up to one sentence
// longer. The number in the heading and in each sentence gives every file a different text and
// checksum.
std::string text_of(size_t i) {
  std::string t = "# Note " + std::to_string(i) + "\n\n";
  while (t.size() < 2000) t += "Words about the river, the stone and the lamp in note " + std::to_string(i) + ". ";
  return t;
}

}  // namespace

int main() {
  bench::ScratchDir dir;
  setenv("HOME", dir.path().c_str(), 1);

  httplib::Server service;
  // Atomic because the handlers add to them on the server's threads while the main thread resets
  // and reads them.
  std::atomic<size_t> bytes_in{0}, requests{0};
  // Works out the size of a request from its parsed parts. Each header adds 4 for the colon, the
  // space and the CRLF; the request line adds 12 for two spaces, the 8 characters of HTTP/1.1 and
  // the CRLF.
  auto count = [&](const httplib::Request& req) {
    bytes_in += req.body.size();
    for (const auto& [k, v] : req.headers) bytes_in += k.size() + v.size() + 4;
    bytes_in += req.method.size() + req.target.size() + 12;
    ++requests;
  };
  service.Post("/api/desktop/device", [&](const httplib::Request& req, httplib::Response&) { count(req); });
  // Acknowledges just the entries that carry content. A null content adds nothing to the ingested
  // count, which lets the check after each run tell a manifest without texts from one with them.
  service.Post("/api/desktop/sync/push", [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    auto manifest = util::Json::parse(req.body);
    util::Json ids = util::Json::array();
    for (const auto& f : manifest["files"]) {
      if (!f["content"].is_null()) ids.push_back(f["local_id"]);
    }
    res.set_content(util::json_dump(util::Json{{"ingested", ids.size()}, {"ingested_ids", ids}}), "application/json");
  });
  int port = service.bind_to_any_port("127.0.0.1");
  std::thread server([&] { service.listen_after_bind(); });
  while (!service.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setenv("LIRVEX_API_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  auto db = db::Database::open(dir.path() / "vault.db").value();
  auto meta = db::Database::open(dir.path() / "meta.db").value();
  std::filesystem::create_directories(dir.path() / "texts");
  util::Json originals = util::Json::array();
  util::Json checksums = util::Json::object();
  std::vector<std::string> sum_args = {"sha256sum"};
  for (size_t i = 0; i < kFiles; ++i) {
    db::VaultFile f;
    f.id = "file-" + std::to_string(i);
    f.path = (dir.path() / "texts" / (f.id + ".md")).string();
    f.name = f.id + ".md";
    f.status = db::FileStatus::Indexed;
    f.size_bytes = 2000;
    f.created_at = f.updated_at = 1700000000 + static_cast<int64_t>(i);
    (void)db->upsert_file(f);
    const std::string text = text_of(i);
    (void)db->replace_chunks(f.id, {db::ChunkRow{text, 0, std::nullopt, ""}});
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // sha256sum opens the file.
    std::ofstream(f.path) << text;
    sum_args.push_back(f.path);
    originals.push_back(f.id);
    // Computed with the sync module's own functions from the same text as the stored chunk, so
    // that the recorded checksum can match what a backup works out.
    checksums[f.id] = cloud::sync::sha256_hex(cloud::sync::cloud_text({text})).value();
  }
  // Everything counts as sent before: the texts as acknowledged, the originals as uploaded.
  (void)db->set_setting("cloud_push_checksums", util::json_dump(checksums));
  (void)db->set_setting("cloud_push_originals", util::json_dump(originals));

  auto session = auth::supabase::SessionStore::create(meta);
  auth::supabase::Session s;
  s.access_token = "bench-token";
  s.expires_at = auth::supabase::now_seconds() + 3600;
  (void)session->set_session(s);  // held in memory even where no keyring can keep it
  // Signed in to no account: the work runs for the workspace of no account, as the session is.
  auto workspace = std::make_shared<account::Workspace>(std::nullopt, db, std::nullopt);
  cloud::sync::CloudSync sync("bench-device", session, workspace);

  // Ends the server on every return from here on. stop() has to come first, since join() waits for
  // the listening call to return, and a std::thread destroyed while still joinable ends the
  // program.
  struct Stop {
    httplib::Server& service;
    std::thread& server;
    ~Stop() {
      service.stop();
      server.join();
    }
  } stop{service, server};

  std::vector<double> backup_ms, sum_ms;
  size_t bytes_per_run = 0;
  for (int rep = 0; rep < 5; ++rep) {
    bytes_in = 0;
    double t0 = bench::now_ms();
    auto again = sync.sync_if_enabled(nullptr);
    backup_ms.push_back(bench::now_ms() - t0);
    // A run that uploads texts or needs a second round measures something else, so the benchmark
    // fails rather than report its time.
    if (!again.ok() || again.value().ingested != 0 || again.value().rounds != 1) {
      std::fprintf(stderr, "the unchanged backup did not end in its first round: %s\n",
                   again.ok() ? again.value().message.c_str() : again.error().c_str());
      return 1;
    }
    bytes_per_run = bytes_in;
    t0 = bench::now_ms();
    auto summed = util::process::run(sum_args);
    sum_ms.push_back(bench::now_ms() - t0);
    if (!summed.ok()) {
      std::fprintf(stderr, "sha256sum: %s\n", summed.error().c_str());
      return 1;
    }
  }
  double backup = bench::percentile(backup_ms, 50), baseline = bench::percentile(sum_ms, 50);
  std::printf("cloud backup, nothing changed, %zu files: median %.1f ms (sha256sum over the same texts %.1f ms, "
              "ratio %.2f); %zu bytes sent to the service per run\n",
              kFiles, backup, baseline, backup / baseline, bytes_per_run);
  return 0;
}
