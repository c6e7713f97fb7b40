// cloud_sync_now and cancel_cloud_sync against a fake service and a fake storage host.
#include "commands/cloud_world.h"
#include "commands/session.h"
#include "db/statement.h"
#include "indexer/notes/processed.h"
#include "support/wait_until.h"

#include <future>
#include <thread>

namespace {

using testsupport::call;
using testsupport::CloudWorld;

util::Json answer_of(const std::string& reply) {
  EXPECT_EQ(reply.rfind("ok:", 0), 0u) << reply;
  return reply.rfind("ok:", 0) == 0 ? util::Json::parse(reply.substr(3)) : util::Json();
}

std::string id_of(int i) { return "f" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

// Files created one second apart, so the list (newest first) gives f30, f29, ... f01.
void add_numbered(CloudWorld& w, int count, int first = 1) {
  for (int i = first; i < first + count; ++i) {
    w.add_file(id_of(i), id_of(i) + ".md", "text of " + id_of(i), "indexed", 1700000000 + i);
  }
}

void mark_originals_uploaded(CloudWorld& w, int count) {
  util::Json ids = util::Json::array();
  for (int i = 1; i <= count; ++i) ids.push_back(id_of(i));
  ASSERT_TRUE(w.fx.state().db()->set_setting("cloud_push_originals", util::json_dump(ids)).ok());
}

TEST(CloudBackup, FirstRunSendsInRoundsSecondRunSendsNothing) {
  CloudWorld w;
  add_numbered(w, 30);
  w.add_file("pending", "later.pdf.md", "not yet", "pending");
  w.add_file("pulled", "_from_cloud/doc_title.md", "came from the cloud");

  auto first = answer_of(call(w.fx, "cloud_sync_now"));
  const std::string docs = w.service.base().substr(7) + "/documents";
  EXPECT_EQ(util::json_dump(first),
            R"({"cancelled":false,"ingested":30,"message":"Synced to cloud Documents: 30 text file(s), 30 original(s). )"
            "Open " + docs + R"(.","originals_uploaded":30,"rounds":4,"skipped":0})");

  ASSERT_EQ(w.pushes.size(), 4u);
  const size_t sent[] = {12, 12, 6, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(CloudWorld::texts_of(w.pushes[i]).size(), sent[i]) << "push " << i + 1;
    // Every file but the pulled one is in every manifest, the pending one without text.
    EXPECT_EQ(w.pushes[i]["files"].size(), 31u);
    for (const auto& f : w.pushes[i]["files"]) {
      EXPECT_NE(f["local_id"], "pulled");
      if (f["local_id"] == "pending") {
        EXPECT_TRUE(f["content"].is_null() && f["checksum"].is_null());
      }
    }
  }
  EXPECT_EQ(CloudWorld::texts_of(w.pushes[0]).front(), "f30");  // newest first
  EXPECT_EQ(w.stored.size(), 30u);
  EXPECT_FALSE(w.stored.count("pending"));
  EXPECT_FALSE(w.stored.count("pulled"));

  std::vector<std::string> expected = {"start 0/1"};
  const int per_round[] = {8, 8, 8, 6};
  for (int r = 0; r < 4; ++r) {
    expected.push_back("index " + std::to_string(r + 1) + "/8");
    for (int i = 1; i <= per_round[r]; ++i) {
      expected.push_back("originals " + std::to_string(i) + "/" + std::to_string(per_round[r]));
    }
  }
  expected.push_back("done 1/1");
  EXPECT_EQ(w.progress(), expected);

  // The token goes to the service only.
  for (const auto& s : w.service.seen()) EXPECT_EQ(s.authorization, std::string("Bearer ") + testsupport::kCloudToken);
  for (const auto& s : w.storage.seen()) EXPECT_EQ(s.authorization, "") << s.path;
  EXPECT_EQ(util::Json::parse(w.setting("cloud_push_checksums")).size(), 30u);

  w.clear();
  auto second = answer_of(call(w.fx, "cloud_sync_now"));
  EXPECT_EQ(second["rounds"], 1);
  EXPECT_EQ(second["ingested"], 0);
  EXPECT_EQ(second["message"], "Everything already synced to cloud Documents (or nothing indexed yet). Open " + docs +
                                   " to check.");
  EXPECT_TRUE(w.pushes.empty());
  EXPECT_EQ(w.progress(), (std::vector<std::string>{"start 0/1", "done 1/1"}));

  // A changed text goes again, alone.
  w.clear();
  w.add_row("f07", w.vault / "f07.md", "new text of f07", "indexed", 1700000007);
  auto third = answer_of(call(w.fx, "cloud_sync_now"));
  ASSERT_EQ(w.pushes.size(), 1u);
  EXPECT_EQ(CloudWorld::texts_of(w.pushes[0]), std::vector<std::string>{"f07"});
  EXPECT_EQ(third["ingested"], 1);
  EXPECT_EQ(third["originals_uploaded"], 0);
}

TEST(CloudBackup, RefusedTextsStepAsideAndAreCounted) {
  CloudWorld w;
  add_numbered(w, 14);
  mark_originals_uploaded(w, 14);
  // The service never takes f14 (the first in the list).
  w.push_answer = [](const util::Json& manifest, int n) {
    util::Json m = manifest;
    for (auto& f : m["files"]) {
      if (f["local_id"] == "f14") f["content"] = nullptr;
    }
    return CloudWorld::ingest_all(m, n);
  };
  auto run = answer_of(call(w.fx, "cloud_sync_now"));
  ASSERT_EQ(w.pushes.size(), 2u);
  EXPECT_EQ(CloudWorld::texts_of(w.pushes[0]).size(), 12u);
  EXPECT_EQ(CloudWorld::texts_of(w.pushes[1]), (std::vector<std::string>{"f02", "f01"}));
  EXPECT_EQ(run["ingested"], 13);
  EXPECT_NE(run["message"].get<std::string>().find("1 text file(s) were not accepted"), std::string::npos)
      << run["message"];

  // It is offered again in the next run.
  w.clear();
  (void)call(w.fx, "cloud_sync_now");
  ASSERT_EQ(w.pushes.size(), 1u);
  EXPECT_EQ(CloudWorld::texts_of(w.pushes[0]), std::vector<std::string>{"f14"});

  // A service that takes nothing: one round, and the summary does not claim all is synced.
  CloudWorld none;
  add_numbered(none, 3);
  mark_originals_uploaded(none, 3);
  none.push_answer = [](const util::Json&, int) { return std::make_pair(200, std::string(R"({"ingested":0})")); };
  auto refused = answer_of(call(none.fx, "cloud_sync_now"));
  EXPECT_EQ(none.pushes.size(), 1u);
  EXPECT_EQ(refused["message"],
            "Nothing was synced: 3 text file(s) were not accepted by the cloud and will be sent again next time.");
  EXPECT_EQ(none.setting("cloud_push_checksums"), "{}");
}

// What breaks, the error or line it gives, and what the next run (with the fault gone) sends.
TEST(CloudBackup, FaultsLoseNothingAndTheNextRunPicksUp) {
  struct Case {
    const char* name;
    std::function<void(CloudWorld&)> fault;
    const char* error;         // the run's error, or "" when the run succeeds
    size_t checksums_after;    // acknowledged texts recorded by the faulty run
    size_t originals_after;    // originals recorded by the faulty run
    size_t originals_next;     // originals the next run uploads (8 per round; rounds go on only while texts go)
  };
  const Case cases[] = {
      {"HTML 200",
       [](CloudWorld& w) {
         w.push_answer = [](const util::Json&, int) { return std::make_pair(200, std::string("<html>ok</html>")); };
       },
       "Cloud push failed (200 OK): the answer is not a JSON object", 0, 0, 20},
      {"500 in round 2",
       [](CloudWorld& w) {
         w.push_answer = [](const util::Json& m, int n) {
           return n == 2 ? std::make_pair(500, std::string(R"({"error":"boom"})")) : CloudWorld::ingest_all(m, n);
         };
       },
       "Cloud push failed (500 Internal Server Error): boom", 12, 8, 12},
      {"storage refuses", [](CloudWorld& w) { w.put_status = 503; }, "", 20, 0, 8},
      {"device refused", [](CloudWorld& w) { w.device_status = 401; },
       "Device register failed (401 Unauthorized)", 0, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w;
    add_numbered(w, 20);
    c.fault(w);
    const std::string reply = call(w.fx, "cloud_sync_now");
    if (*c.error) {
      EXPECT_EQ(reply, std::string("err:") + c.error);
    } else {
      auto run = answer_of(reply);
      EXPECT_EQ(run["originals_uploaded"], 0);
    }
    const std::string sums = w.setting("cloud_push_checksums");
    EXPECT_EQ(sums == "(none)" ? 0u : util::Json::parse(sums).size(), c.checksums_after);
    const std::string originals = w.setting("cloud_push_originals");
    EXPECT_EQ(originals == "(none)" ? 0u : util::Json::parse(originals).size(), c.originals_after);
    for (int i = 1; i <= 20; ++i) EXPECT_TRUE(std::filesystem::exists(w.vault / (id_of(i) + ".md")));

    // The fault gone, the next run sends exactly what was not recorded.
    w.clear();
    w.push_answer = CloudWorld::ingest_all;
    w.put_status = 200;
    w.device_status = 200;
    auto next = answer_of(call(w.fx, "cloud_sync_now"));
    EXPECT_EQ(next["ingested"], 20 - c.checksums_after);
    EXPECT_EQ(next["originals_uploaded"], c.originals_next);
    EXPECT_EQ(util::Json::parse(w.setting("cloud_push_checksums")).size(), 20u);
  }
}

// The record of what went up cannot be written: the run says that the next one sends everything again, and it does.
TEST(CloudBackup, ARecordThatCannotBeSavedIsReported) {
  CloudWorld w;
  add_numbered(w, 2);
  {
    auto db = w.fx.state().db();
    db::Database::Lock lock(*db);
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(db::detail::exec(lock.conn(), std::string("CREATE TEMP TRIGGER refuse_") + when + " BEFORE " + when +
                                                    " ON settings WHEN NEW.key LIKE 'cloud_push_%' BEGIN "
                                                    "SELECT RAISE(ABORT, 'database or disk is full'); END")
                      .ok());
    }
  }
  const std::string docs = w.service.base().substr(7) + "/documents";
  const std::string told =
      "Synced to cloud Documents: 2 text file(s), 2 original(s). Open " + docs +
      ". The record of what was sent could not be saved (database or disk is full), so the next backup sends "
      "everything again.";
  testing::internal::CaptureStderr();
  auto run = answer_of(call(w.fx, "cloud_sync_now"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run["message"], told);
  EXPECT_NE(err.find("[cloud] the record of what was sent could not be saved: database or disk is full\n"),
            std::string::npos)
      << err;

  w.clear();
  auto next = answer_of(call(w.fx, "cloud_sync_now"));
  EXPECT_EQ(next["ingested"], 2);
  EXPECT_EQ(next["originals_uploaded"], 2);
  EXPECT_EQ(next["message"], told);
}

// An original that does not get up is counted and named, and no summary claims that all is synced.
TEST(CloudBackup, FailedOriginalsAreNamedAndSentAgain) {
  struct Case {
    const char* name;
    std::function<void(CloudWorld&)> fault;
    std::string reason;
  };
  const Case cases[] = {
      {"storage answers 503", [](CloudWorld& w) { w.put_status = 503; },
       "Storage upload failed (503 Service Unavailable)"},
      {"upload address refused", [](CloudWorld& w) { w.upload_base = "http://192.0.2.1"; },
       "Refused upload address (https only)"},
  };
  for (const auto& c : cases) {
    for (bool texts_synced : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (texts_synced ? ", texts already synced" : ", texts sent"));
      CloudWorld w;
      add_numbered(w, 2);
      if (texts_synced) {
        (void)call(w.fx, "cloud_sync_now");
        ASSERT_TRUE(w.fx.state().db()->set_setting("cloud_push_originals", "[]").ok());
      }
      c.fault(w);
      auto run = answer_of(call(w.fx, "cloud_sync_now"));
      const std::string failed = "2 original(s) could not be uploaded and will be sent again next time: f02.md: " +
                                 c.reason + " (and 1 more).";
      const std::string docs = w.service.base().substr(7) + "/documents";
      EXPECT_EQ(run["message"], texts_synced ? "Nothing was synced: " + failed
                                             : "Synced to cloud Documents: 2 text file(s), 0 original(s). Open " +
                                                   docs + ". " + failed);
      EXPECT_EQ(run["originals_uploaded"], 0);

      w.clear();
      w.put_status = 200;
      w.upload_base.clear();
      auto next = answer_of(call(w.fx, "cloud_sync_now"));
      EXPECT_EQ(next["originals_uploaded"], 2);
      EXPECT_EQ(w.stored, (std::set<std::string>{"f01", "f02"}));
    }
  }
}

TEST(CloudBackup, CancelStopsBetweenRequests) {
  {
    // During registration: nothing sent, no final event.
    CloudWorld w;
    add_numbered(w, 3);
    w.on_device = [&] { w.fx.state().cloud->cancel(); };
    EXPECT_EQ(call(w.fx, "cancel_cloud_sync"), "ok:null");
    auto run = answer_of(call(w.fx, "cloud_sync_now"));
    EXPECT_EQ(util::json_dump(run), R"({"cancelled":true,"ingested":0,"message":"Cancelled. Already uploaded 0 text )"
                                    R"(file(s) and 0 original(s).","originals_uploaded":0,"rounds":0,"skipped":0})");
    EXPECT_TRUE(w.pushes.empty());
    EXPECT_EQ(w.progress(), std::vector<std::string>{"start 0/1"});
  }
  {
    // During the originals: the ones before stay recorded, the rest wait.
    CloudWorld w;
    add_numbered(w, 5);
    w.on_put = [&] { w.fx.state().cloud->cancel(); };
    auto run = answer_of(call(w.fx, "cloud_sync_now"));
    EXPECT_TRUE(run["cancelled"]);
    EXPECT_EQ(run["originals_uploaded"], 1);
    EXPECT_EQ(run["ingested"], 5);
    EXPECT_EQ(run["rounds"], 1);
    EXPECT_EQ(util::Json::parse(w.setting("cloud_push_originals")).size(), 1u);
    EXPECT_EQ(w.progress().back(), "cancelled 1/1");
    // A cancel that came before a run has no effect on it.
    w.on_put = nullptr;
    w.fx.state().cloud->cancel();
    auto next = answer_of(call(w.fx, "cloud_sync_now"));
    EXPECT_FALSE(next["cancelled"]);
    EXPECT_EQ(next["originals_uploaded"], 4);
  }
}

TEST(CloudBackup, SecondRunWhileOneRunsIsRefused) {
  CloudWorld w;
  add_numbered(w, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  w.on_device = [&] {
    entered = true;
    released.wait();
  };
  auto running = std::async(std::launch::async, [&] { return w.fx.state().cloud->sync_if_enabled(nullptr); });
  ASSERT_TRUE(testsupport::wait_until([&] { return entered.load(); }));
  const std::string busy = std::string("err:") + cloud::sync::kAlreadyRunning;
  EXPECT_EQ(call(w.fx, "cloud_sync_now"), busy);
  EXPECT_EQ(call(w.fx, "cloud_pull_now"), busy);
  release.set_value();
  auto first = running.get();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().ingested, 1u);
  // Free again afterwards.
  EXPECT_EQ(call(w.fx, "cloud_pull_now").rfind("ok:", 0), 0u);
}

TEST(CloudBackup, OriginalIsTheNotesOwnSourceFileOrTheFileItself) {
  CloudWorld w;
  // A companion note names its archived source file.
  auto pdf = w.vault / "report.pdf";
  testsupport::write_file(pdf, "%PDF pretend");
  auto note = indexer::processed::write_processed_markdown(pdf, "report text", false);
  ASSERT_TRUE(note.ok()) << note.error();
  w.add_row("note", note.value(), "report text");
  // A plain note whose stem matches an archived file is still its own original.
  testsupport::write_file(w.vault / "_originals" / "plain.docx", "someone else's");
  w.add_file("plain", "plain.md", "plain text");

  auto run = answer_of(call(w.fx, "cloud_sync_now"));
  EXPECT_EQ(run["originals_uploaded"], 2);
  std::map<std::string, std::string> uploaded;  // local id -> filename announced
  for (const auto& s : w.service.seen()) {
    if (s.path != "/api/desktop/sync/blob") continue;
    auto j = util::Json::parse(s.body);
    uploaded[j["local_id"]] = j["filename"];
  }
  EXPECT_EQ(uploaded["note"], "report.pdf");
  EXPECT_EQ(uploaded["plain"], "plain.md");
  for (const auto& s : w.storage.seen()) {
    if (s.path == "/put/note") {
      EXPECT_EQ(s.body, "%PDF pretend");
    }
  }
}

TEST(CloudBackup, CountsSummedOverRoundsStopAtTheLargestValue) {
  CloudWorld w;
  add_numbered(w, 13);
  mark_originals_uploaded(w, 13);
  w.push_answer = [](const util::Json& m, int n) {
    auto [status, body] = CloudWorld::ingest_all(m, n);
    util::Json j = util::Json::parse(body);
    j["ingested"] = 4294967295u;
    j["skipped"] = 4294967295u;
    return std::make_pair(status, util::json_dump(j));
  };
  auto run = answer_of(call(w.fx, "cloud_sync_now"));
  EXPECT_EQ(w.pushes.size(), 2u);
  EXPECT_EQ(run["ingested"], 4294967295u);
  EXPECT_EQ(run["skipped"], 4294967295u);
}

TEST(CloudBackup, WithoutSessionTheRunEndsAtOnce) {
  CloudWorld w;
  w.fx.state().session->clear();
  EXPECT_EQ(call(w.fx, "cloud_sync_now"), std::string("err:") + auth::supabase::kSessionEnded);
  EXPECT_TRUE(w.service.seen().empty());
}

}  // namespace

namespace {

// The first push is answered only after something happens to the session; the run then goes on or ends.
TEST(CloudBackup, ASignInMidRunEndsItButARefreshOfTheSameAccountDoesNot) {
  struct Case {
    const char* name;
    std::function<void(CloudWorld&)> meanwhile;
    bool ends;
    std::string later_token;  // what the requests after the first push carry
  };
  const Case cases[] = {
      {"another account signs in", [](CloudWorld& w) { testsupport::sign_in(w.fx, "user-2"); }, true, ""},
      {"signed out, then another account signs in",
       [](CloudWorld& w) {
         ASSERT_TRUE(commands::logout(w.fx.app).ok());
         testsupport::sign_in(w.fx, "user-2");
       },
       true, ""},
      {"signed out", [](CloudWorld& w) { ASSERT_TRUE(commands::logout(w.fx.app).ok()); }, true, ""},
      // The first original finds no session: the others are not tried one by one.
      {"the sign-in ends",
       [](CloudWorld& w) {
         auth::supabase::Session ended;
         ended.access_token = testsupport::kCloudToken;
         ended.expires_at = auth::supabase::now_seconds() - 1;
         ended.user_id = "user-1";
         ASSERT_TRUE(w.fx.state().session->set_session(ended).ok());
       },
       true, ""},
      {"the same account's token is refreshed",
       [](CloudWorld& w) {
         auth::supabase::Session fresh;
         fresh.access_token = "token-refreshed";
         fresh.expires_at = auth::supabase::now_seconds() + 3600;
         ASSERT_TRUE(w.fx.state().session->apply_refresh(fresh).ok());
       },
       false, "token-refreshed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w;
    add_numbered(w, 20);
    auto db_a = w.fx.state().db();
    w.push_answer = [&](const util::Json& manifest, int n) {
      if (n == 1) c.meanwhile(w);
      return CloudWorld::ingest_all(manifest, n);
    };
    const std::string reply = call(w.fx, "cloud_sync_now");
    const auto seen = w.service.seen();
    ASSERT_GE(seen.size(), 2u);  // the registration and the first push
    if (c.ends) {
      EXPECT_EQ(reply, std::string("err:") + auth::supabase::kSessionEnded);
      EXPECT_EQ(w.pushes.size(), 1u);
      EXPECT_TRUE(w.stored.empty());
      for (const auto& s : seen) EXPECT_EQ(s.authorization, std::string("Bearer ") + testsupport::kCloudToken) << s.path;
    } else {
      EXPECT_EQ(answer_of(reply)["ingested"], 20) << reply;
      EXPECT_EQ(seen.back().authorization, "Bearer " + c.later_token);
    }
    // What the first push carried is recorded for the account it went to, and for no other.
    auto sums = db_a->get_setting("cloud_push_checksums");
    ASSERT_TRUE(sums.ok() && sums.value());
    EXPECT_EQ(util::Json::parse(*sums.value()).size(), c.ends ? 12u : 20u);
    if (w.fx.state().db() != db_a) {
      EXPECT_EQ(w.setting("cloud_push_checksums"), "(none)");
      EXPECT_EQ(w.setting("cloud_push_originals"), "(none)");
    }
  }
}

// The sign-in provider stops answering mid-backup: one refresh is tried and the run ends saying the service
// could not be reached, instead of trying again for every original left.
TEST(CloudBackup, AProviderThatHangsMidRunEndsItAfterOneRefresh) {
  testsupport::FakeServer provider;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> refreshes{0};
  provider.server().Post("/auth/v1/token", [&](const httplib::Request&, httplib::Response& res) {
    ++refreshes;
    gate.wait();
    res.status = 503;
  });
  testsupport::ScopedEnv url("VITE_SUPABASE_URL", provider.base().c_str());
  testsupport::ScopedEnv key("VITE_SUPABASE_ANON_KEY", "anon-key");
  CloudWorld w({std::chrono::seconds(5), std::chrono::milliseconds(300)});
  add_numbered(w, 10);
  w.push_answer = [&](const util::Json& manifest, int n) {
    auth::supabase::Session stale;
    stale.access_token = testsupport::kCloudToken;
    stale.refresh_token = "refresh";
    stale.expires_at = auth::supabase::now_seconds() - 1;
    stale.user_id = "user-1";
    EXPECT_TRUE(w.fx.state().session->apply_refresh(stale).ok());
    return CloudWorld::ingest_all(manifest, n);
  };
  const std::string reply = call(w.fx, "cloud_sync_now");
  release.set_value();
  provider.stop();
  EXPECT_EQ(reply.rfind("err:Could not reach Lirvex: ", 0), 0u) << reply;
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_TRUE(w.stored.empty());
  EXPECT_EQ(w.pushes.size(), 1u);
}

// The service answers an original's upload start after another account signed in (or A signed out): the
// address it handed out gets none of the file's bytes and the upload is not completed.
TEST(CloudBackup, AnAccountChangeWhileAnUploadStartIsAnsweredSendsNoBytes) {
  const std::pair<const char*, std::function<void(CloudWorld&)>> cases[] = {
      {"another account signs in", [](CloudWorld& w) { testsupport::sign_in(w.fx, "user-2"); }},
      {"signed out", [](CloudWorld& w) { ASSERT_TRUE(commands::logout(w.fx.app).ok()); }},
  };
  for (const auto& [name, meanwhile] : cases) {
    SCOPED_TRACE(name);
    CloudWorld w;
    add_numbered(w, 3);
    auto db_a = w.fx.state().db();
    int starts = 0;
    w.on_blob_start = [&] {
      if (++starts == 1) meanwhile(w);
    };
    EXPECT_EQ(call(w.fx, "cloud_sync_now"), std::string("err:") + auth::supabase::kSessionEnded);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(w.storage.seen().empty());
    for (const auto& s : w.service.seen()) EXPECT_NE(s.path, "/api/desktop/sync/blob/complete");
    EXPECT_EQ(db_a->get_setting("cloud_push_originals").value().value_or("[]"), "[]");
  }
}

}  // namespace
