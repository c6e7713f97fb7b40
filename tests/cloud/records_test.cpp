// The records of cloud sync as bytes: progress events, results, the manifest, the registration, error texts.
#include "cloud/api_client.h"
#include "cloud/sync.h"
#include "config/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cloud::api_client::api_error_message;
using cloud::sync::make_progress;

// Percent is current over total, with halves rounded up (1 of 8 is 12.5 and gives 13) and the
// result capped at 100. A total of 0 is sent as 1, so nothing is divided by zero: 0 of 0 becomes 0
// of 1 at 0 percent, while 5 of 0 becomes 5 of 1 and is capped to 100. current is passed on
// unchanged even when it exceeds the total.
TEST(CloudProgress, PercentAndTotal) {
  struct Case {
    uint32_t current, total;
    uint32_t sent_total, percent;
  };
  // With 4294967295, the largest uint32_t, current times 100 no longer fits in 32 bits, yet the
  // answer still has to be 100.
  const Case cases[] = {
      {1, 8, 8, 13}, {2, 3, 3, 67}, {1, 3, 3, 33}, {0, 0, 1, 0}, {5, 0, 1, 100}, {3, 8, 8, 38},
      {8, 8, 8, 100}, {0, 1, 1, 0}, {4294967295u, 1, 1, 100},
  };
  for (const auto& c : cases) {
    auto p = make_progress("index", c.current, c.total, "m");
    EXPECT_EQ(p.current, c.current);
    EXPECT_EQ(p.total, c.sent_total) << c.current << "/" << c.total;
    EXPECT_EQ(p.percent, c.percent) << c.current << "/" << c.total;
  }
}

TEST(CloudProgress, EventPayloadKeysInOrder) {
  EXPECT_EQ(cloud::sync::to_json(make_progress("index", 1, 8, "Uploading searchable text (batch 1/8)…")),
            R"({"phase":"index","current":1,"total":8,"percent":13,"message":"Uploading searchable text (batch 1/8)…"})");
}

TEST(CloudResults, PushAndPullResultsAsJson) {
  // The arguments are ingested, skipped, originals and rounds, in that order. The message repeats
  // just the uploads, 3 and 2.
  EXPECT_EQ(cloud::sync::to_json(cloud::sync::cancelled_push_result(3, 1, 2, 4)),
            R"({"ingested":3,"skipped":1,"originals_uploaded":2,"rounds":4,"cancelled":true,)"
            R"("message":"Cancelled. Already uploaded 3 text file(s) and 2 original(s)."})");
  struct Case {
    cloud::sync::PullOutcome outcome;
    const char* json;
  };
  // PullOutcome is filled by position: files written, cancelled, a member left empty, files that
  // could not be saved, files that could not be downloaded, and another left empty. Failed saves
  // are promised a retry and failed downloads are not, so swapping the two lists would tell the
  // user the wrong thing. Each list shows its first entry and counts the rest, so two failed saves
  // end in "(and 1 more)". Zero files written reads "No new cloud documents" just when nothing
  // failed and nobody cancelled.
  const Case cases[] = {
      {{0, false, {}, {}, {}, {}}, R"({"written":0,"cancelled":false,"message":"No new cloud documents to download."})"},
      {{2, false, {}, {}, {}, {}},
       R"({"written":2,"cancelled":false,"message":"Wrote 2 file(s) into _from_cloud/ (markdown and/or originals)."})"},
      {{0, true, {}, {}, {}, {}}, R"({"written":0,"cancelled":true,"message":"Cancelled. Wrote 0 file(s) before stop."})"},
      {{1, false, {}, {"a_x.pdf: File too large", "b_y.md: No space left on device"}, {}, {}},
       R"({"written":1,"cancelled":false,"message":"Wrote 1 file(s) into _from_cloud/, but 2 could not be saved and )"
       R"(will be downloaded again next time: a_x.pdf: File too large (and 1 more)."})"},
      {{0, false, {}, {}, {"c_z.pdf: Download failed (404 Not Found)"}, {}},
       R"({"written":0,"cancelled":false,"message":"Wrote 0 file(s) into _from_cloud/, but 1 could not be downloaded )"
       R"(and will not be tried again: c_z.pdf: Download failed (404 Not Found)."})"},
      {{1, false, {}, {"a_x.pdf: File too large"}, {"c_z.pdf: Download failed (404 Not Found)"}, {}},
       R"({"written":1,"cancelled":false,"message":"Wrote 1 file(s) into _from_cloud/, but 1 could not be saved and )"
       R"(will be downloaded again next time: a_x.pdf: File too large; 1 could not be downloaded and will not be )"
       R"(tried again: c_z.pdf: Download failed (404 Not Found)."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::sync::to_json(cloud::sync::pull_result(c.outcome)), c.json);
}

TEST(CloudRequests, ManifestAndRegistrationBodies) {
  cloud::api_client::SyncManifest m;
  m.device_id = "dev-1";
  m.files.push_back({"f1", "/v/a.md", "a.md", "indexed", "text \"q\"", "abc", 12});
  // Empty optionals are written as null and their keys stay in the body; the cursor, which is not
  // set here, is treated the same way.
  m.files.push_back({"f2", "/v/b.pdf", "b.pdf", "pending", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(cloud::api_client::to_json(m),
            R"({"device_id":"dev-1","files":[)"
            R"({"local_id":"f1","path":"/v/a.md","name":"a.md","status":"indexed","content":"text \"q\"",)"
            R"("checksum":"abc","size_bytes":12},)"
            R"({"local_id":"f2","path":"/v/b.pdf","name":"b.pdf","status":"pending","content":null,)"
            R"("checksum":null,"size_bytes":null}],"cursor":null})");
  // The version comes from config::version(), so a new release does not break this expectation.
  EXPECT_EQ(cloud::api_client::device_registration_json("dev-1"),
            std::string(R"({"app_version":")") + config::version() + R"(","device_id":"dev-1","platform":"linux"})");
}

// A member of the wrong type falls back to 0 or an empty list without spoiling its neighbours.
// Negative, fractional and quoted numbers give 0, while 99999999999 is clamped to UINT32_MAX.
// Entries of ingested_ids that are not strings are dropped one at a time, so ["a",3,null,"b"]
// still yields a and b. An answer that is not an object gives the defaults throughout.
TEST(CloudRequests, PushAnswerMembersReadOneByOne) {
  struct Case {
    const char* answer;
    uint32_t ingested, skipped;
    std::vector<std::string> ingested_ids;
  };
  const Case cases[] = {
      {R"({"ingested":2,"skipped":1,"ingested_ids":["a","b"]})", 2, 1, {"a", "b"}},
      {R"({"ingested":-1,"ingested_ids":["a",3,null,"b"]})", 0, 0, {"a", "b"}},
      {R"({"ingested":2.5,"skipped":"2"})", 0, 0, {}},
      {R"({"ingested":"2","ingested_ids":"a"})", 0, 0, {}},
      {R"({"ingested":99999999999})", UINT32_MAX, 0, {}},
      {R"([1,2])", 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = cloud::api_client::read_push_result(util::Json::parse(c.answer));
    EXPECT_EQ(r.ingested, c.ingested) << c.answer;
    EXPECT_EQ(r.skipped, c.skipped) << c.answer;
    EXPECT_EQ(r.ingested_ids, c.ingested_ids) << c.answer;
  }
}

TEST(CloudRequests, ServiceErrorTexts) {
  // 500 bytes that are not JSON, of which the message keeps the first 180.
  const std::string page = "<html>" + std::string(494, 'x');
  // 200 characters in 201 bytes, since é takes two. The cut counts characters: é and 179 y are
  // kept, which is 181 bytes.
  const std::string wide = "é" + std::string(199, 'y');
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  // A string in detail wins over error, even an empty one. If detail has another type, error is
  // tried next, and if neither is a string the raw body is shown. An empty body leaves out the
  // colon as well, and a byte that is not UTF-8 becomes U+FFFD so that the message stays valid
  // text.
  const Case cases[] = {
      {404, R"({"detail":"no such device"})", "Cloud pull failed (404 Not Found): no such device"},
      {400, R"({"detail":"d","error":"e"})", "Cloud pull failed (400 Bad Request): d"},
      {400, R"({"detail":3,"error":"e"})", "Cloud pull failed (400 Bad Request): e"},
      {400, R"({"detail":""})", "Cloud pull failed (400 Bad Request): "},
      {400, R"({"detail":null})", R"(Cloud pull failed (400 Bad Request): {"detail":null})"},
      {502, page, "Cloud pull failed (502 Bad Gateway): " + page.substr(0, 180)},
      {500, "", "Cloud pull failed (500 Internal Server Error)"},
      {500, R"(["detail"])", R"(Cloud pull failed (500 Internal Server Error): ["detail"])"},
      {500, R"("text")", R"(Cloud pull failed (500 Internal Server Error): "text")"},
      {500, wide, "Cloud pull failed (500 Internal Server Error): é" + std::string(179, 'y')},
      {599, "", "Cloud pull failed (599 <unknown status code>)"},
      {500, "bad \xff byte", "Cloud pull failed (500 Internal Server Error): bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    util::http::Response r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(api_error_message("Cloud pull failed", r), c.message) << c.body;
  }
}

TEST(CloudText, JoinCutAndChecksum) {
  EXPECT_EQ(cloud::sync::cloud_text({"a", "b", "c"}), "a\n\nb\n\nc");
  // Exactly at the limit the text stays as it is; the marker appears from 180,001 characters on.
  const std::string exact(180000, 'a');
  EXPECT_EQ(cloud::sync::cloud_text({exact}), exact);
  // Code points, not bytes: 180,001 two-byte characters keep 180,000 of them and gain the marker.
  std::string over;
  for (int i = 0; i < 180001; ++i) over += "é";
  const std::string cut = cloud::sync::cloud_text({over});
  // 180,000 characters of two bytes make 360,000, and the marker's 41 bytes come on top, so a cut
  // text is longer than the limit itself.
  EXPECT_EQ(cut.size(), 360000u + 41u);
  EXPECT_EQ(cut.substr(360000), "\n\n_[truncated for cloud sync size limit]_");
  EXPECT_EQ(cloud::sync::sha256_hex("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CloudTransfer, OnlyHttpsOrLoopbackAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://storage.example/put?sig=1", true}, {"http://127.0.0.2:9/put", true},
      {"http://localhost:1/x", true},              {"http://storage.example/put", false},
      {"ftp://storage.example/x", false},          {"file:///etc/passwd", false},
      {"https://", false},                         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::api_client::acceptable_transfer_address(c.url), c.ok) << c.url;
}

}  // namespace
