// One original's upload and one pulled file's download against a fake service on 127.0.0.1 and a fake
// storage host on 127.0.0.2, so a token that reached the storage host would show.
#include "cloud/api_client.h"
#include "support/fake_server.h"
#include "support/text_embedder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using testsupport::FakeServer;

constexpr const char* kToken = "token-secret-123";
// Part of the signed upload and download addresses. The tests search error texts for "SIGNED" to
// show that the query string did not leak into them.
constexpr const char* kSignature = "sig=SIGNED-SECRET";

// A signed-in session with a fake service and a fake storage host. The handlers read the status
// fields and start_answer when a request arrives, so a test can change them after construction but
// before it starts the upload. They capture this, so a Hosts object must stay where it was built.
struct Hosts {
  Hosts() {
    auto meta = db::Database::open(dir / "meta.db", testsupport::db_options());
    EXPECT_TRUE(meta.ok());
    // The variable is a local, so it is gone when the constructor returns; the session store has
    // to be created while it is in scope.
    testsupport::ScopedEnv api("LIRVEX_API_URL", service.base().c_str());
    session = auth::supabase::SessionStore::create(meta.value());
    auth::supabase::Session s;
    s.access_token = kToken;
    // An hour ahead, so the token does not run out during a test.
    s.expires_at = auth::supabase::now_seconds() + 3600;
    s.user_id = "u1";
    EXPECT_FALSE(session->set_session(s).ok());  // no credential store: kept for this run only

    // First step of an upload: the service answers with the address to put the bytes to and the
    // storage path to report back. The default answer points at the fake storage host and carries
    // the signature in its query.
    service.server().Post("/api/desktop/sync/blob", [this](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      res.status = start_status;
      res.set_content(start_answer.empty() ? R"({"upload_url":")" + storage.base() + "/put/obj?" + kSignature +
                                                 R"(","storage_path":"u1/obj"})"
                                           : start_answer,
                      "application/json");
    });
    // Last step. It answers with a status and no body, so a successful upload cannot depend on any
    // content here.
    service.server().Post("/api/desktop/sync/blob/complete",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            service.record(req);
                            res.status = complete_status;
                          });
    // The route is matched on the path alone; the signature in the query does not affect it.
    storage.server().Put("/put/obj", [this](const httplib::Request& req, httplib::Response& res) {
      storage.record(req);
      // Holds the size of the latest upload, not a sum.
      received = req.body.size();
      res.status = put_status;
    });
  }

  testsupport::TempDir dir;
  FakeServer service;
  FakeServer storage{"127.0.0.2"};
  auth::supabase::SessionStorePtr session;
  int start_status = 200, put_status = 200, complete_status = 200;
  // Empty selects the default answer, so an empty body cannot be served through this field.
  std::string start_answer;
  // Atomic because the server's thread writes it while the test's thread reads it.
  std::atomic<size_t> received{0};
};

// Up to 4096 bytes the file really holds the fill character. Larger files are only stretched to
// their size and read as zeros, so fill has no effect there and a 40 MiB file costs almost no
// writing.
fs::path file_of_size(const fs::path& p, uintmax_t size, char fill = 'z') {
  if (size <= 4096) {
    testsupport::write_file(p, std::string(size, fill));
  } else {
    // resize_file needs an existing file, so an empty one is created first.
    std::ofstream(p).close();
    fs::resize_file(p, size);
  }
  return p;
}

// Follows one upload through start, PUT and completion. The start request announces name and size,
// and the completion hands back the storage_path from the start answer together with the checksum.
// Both requests to the service carry the token; the PUT must arrive with no Authorization header.
TEST(CloudUpload, ThreeRequestsAndTheTokenNeverReachesStorage) {
  Hosts h;
  auto original = file_of_size(h.dir / "report.pdf", 2000);
  auto sent = cloud::api_client::upload_original_file(cloud::api_client::Caller(*h.session), "f1", original, std::string("c0ffee"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent.value(), cloud::api_client::UploadOutcome::uploaded);

  auto service = h.service.seen();
  ASSERT_EQ(service.size(), 2u);
  EXPECT_EQ(service[0].body,
            R"({"content_type":"application/octet-stream","filename":"report.pdf","local_id":"f1","size_bytes":2000})");
  EXPECT_EQ(service[1].body, R"({"content_checksum":"c0ffee","filename":"report.pdf","local_id":"f1",)"
                             R"("size_bytes":2000,"storage_path":"u1/obj"})");
  for (const auto& s : service) EXPECT_EQ(s.authorization, std::string("Bearer ") + kToken);
  auto storage = h.storage.seen();
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].method, "PUT");
  EXPECT_EQ(storage[0].authorization, "");
  EXPECT_EQ(storage[0].content_type, "application/octet-stream");
  EXPECT_EQ(storage[0].body, std::string(2000, 'z'));

  // Without a checksum the completion says null.
  ASSERT_TRUE(cloud::api_client::upload_original_file(cloud::api_client::Caller(*h.session), "f1", original, std::nullopt).ok());
  // back() is the completion of this second upload; the null must be written out, not left off.
  EXPECT_NE(h.service.seen().back().body.find(R"("content_checksum":null)"), std::string::npos);
}

// 41943040 bytes is 40 times 1024 times 1024, and a file of exactly that size is still sent; one
// byte more or an empty file is skipped. A skip is a successful outcome, not an error, and neither
// host hears of it.
TEST(CloudUpload, SizeLimitsDecideBeforeAnyRequest) {
  struct Case {
    uintmax_t size;
    cloud::api_client::UploadOutcome outcome;
  };
  const Case cases[] = {
      {0, cloud::api_client::UploadOutcome::skipped_for_size},
      {41943041, cloud::api_client::UploadOutcome::skipped_for_size},
      {41943040, cloud::api_client::UploadOutcome::uploaded},
  };
  for (const auto& c : cases) {
    // New hosts for each case, so the request counts start from zero.
    Hosts h;
    auto original = file_of_size(h.dir / "big.bin", c.size);
    auto sent = cloud::api_client::upload_original_file(cloud::api_client::Caller(*h.session), "f1", original, std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent.value(), c.outcome) << c.size;
    const bool uploaded = c.outcome == cloud::api_client::UploadOutcome::uploaded;
    // Two requests reach the service for an upload, the start and the completion; the PUT goes to
    // storage.
    EXPECT_EQ(h.service.seen().size(), uploaded ? 2u : 0u) << c.size;
    EXPECT_EQ(h.received.load(), uploaded ? c.size : 0u) << c.size;
  }
}

TEST(CloudUpload, FailuresNameTheStepAndHideSignedAddresses) {
  struct Case {
    int start_status, put_status, complete_status;
    std::string start_answer;
    std::string error;
    size_t puts;
  };
  // Carries a storage_path too, so the address is the sole reason for the refusal.
  const std::string storage_http_remote = R"({"upload_url":"http://storage.example/put?sig=1","storage_path":"p"})";
  // Each case breaks one step, and puts tells whether the bytes had already gone out by then. An
  // answer of {} reports upload_url, which shows that it is looked for before storage_path. A
  // failed completion is an error although storage has the bytes.
  const Case cases[] = {
      {403, 200, 200, R"({"error":"quota"})", "Could not start original upload (403 Forbidden): quota", 0},
      {200, 200, 200, R"({"upload_url":"http://127.0.0.2:1/x"})", "Missing storage_path", 0},
      {200, 200, 200, R"({"storage_path":"p"})", "Missing upload_url", 0},
      {200, 200, 200, R"({})", "Missing upload_url", 0},
      {200, 200, 200, "not json", "error decoding response body", 0},
      {200, 200, 200, storage_http_remote, "Refused upload address (https only)", 0},
      {200, 403, 200, "", "Storage upload failed (403 Forbidden)", 1},
      {200, 200, 500, "", "Could not finalize original upload (500 Internal Server Error)", 1},
  };
  for (const auto& c : cases) {
    Hosts h;
    h.start_status = c.start_status;
    h.put_status = c.put_status;
    h.complete_status = c.complete_status;
    h.start_answer = c.start_answer;
    auto original = file_of_size(h.dir / "a.txt", 10);
    auto sent = cloud::api_client::upload_original_file(cloud::api_client::Caller(*h.session), "f1", original, std::nullopt);
    ASSERT_FALSE(sent.ok()) << c.error;
    // rfind with position 0 tests for a prefix, which leaves room for detail after the expected
    // text.
    EXPECT_EQ(sent.error().rfind(c.error, 0), 0u) << sent.error();
    EXPECT_EQ(h.storage.seen().size(), c.puts) << c.error;
    EXPECT_EQ(sent.error().find("SIGNED"), std::string::npos) << sent.error();
  }

  // A storage host that is gone: the client's own text, without the signed address.
  Hosts h;
  h.start_answer =
      R"({"upload_url":"http://127.0.0.2:9/put/obj?)" + std::string(kSignature) + R"(","storage_path":"p"})";
  auto original = file_of_size(h.dir / "a.txt", 10);
  auto sent = cloud::api_client::upload_original_file(cloud::api_client::Caller(*h.session), "f1", original, std::nullopt);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().find("SIGNED"), std::string::npos) << sent.error();
}

// The byte 0xFF cannot occur in UTF-8, and JSON text has to be UTF-8. The upload still goes
// through, under the name "file" without the extension.
TEST(CloudUpload, NameThatIsNotUtf8IsAnnouncedAsFile) {
  Hosts h;
  auto original = file_of_size(h.dir / "bad\xff.bin", 5);
  ASSERT_TRUE(cloud::api_client::upload_original_file(cloud::api_client::Caller(*h.session), "f1", original, std::nullopt).ok());
  EXPECT_NE(h.service.seen()[0].body.find(R"("filename":"file")"), std::string::npos);
}

// dest starts out as "old" and must still say so after a 404, a broken transfer and a refused
// address. A later successful download then replaces it as a whole.
TEST(CloudDownload, WholeFilesOnlyAndNothingPartialLeftBehind) {
  testsupport::TempDir dir;
  FakeServer storage("127.0.0.2");
  const std::string bytes(300000, 'q');
  storage.server().Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/octet-stream");
  });
  storage.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // Promises more than it sends, then drops the connection.
  storage.server().Get("/drop", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 600,000 bytes, sends 300,000 in the first call, and returns false when asked to go
    // on from offset 300,000, which ends the response early.
    res.set_content_provider(bytes.size() * 2, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= bytes.size()) return false;
                               sink.write(bytes.data(), bytes.size());
                               return true;
                             });
  });
  const fs::path dest = dir / "out.bin";
  testsupport::write_file(dest, "old");

  auto missing = cloud::api_client::download_url_to_file(storage.base() + "/missing?" + kSignature, dest);
  EXPECT_EQ(missing.ok() ? "" : missing.error(), "Download failed (404 Not Found)");
  auto dropped = cloud::api_client::download_url_to_file(storage.base() + "/drop?" + kSignature, dest);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().find("SIGNED"), std::string::npos) << dropped.error();
  auto refused = cloud::api_client::download_url_to_file("http://storage.example/ok", dest);
  EXPECT_FALSE(refused.ok());
  // Counts the entries beside out.bin, so a temporary file that was not cleaned up would show.
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().filename() != "out.bin";
    return n;
  };
  // Checked before the successful download, which might otherwise hide what a failure left.
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(testsupport::read_file(dest), "old");

  ASSERT_TRUE(cloud::api_client::download_url_to_file(storage.base() + "/ok", dest).ok());
  EXPECT_EQ(testsupport::read_file(dest), bytes);
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
