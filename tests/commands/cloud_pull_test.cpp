// cloud_pull_now against a fake service and a fake storage host.
#include "commands/cloud_world.h"
#include "support/fresh_process.h"

#include <csignal>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using testsupport::call;
using testsupport::CloudWorld;

util::Json answer_of(const std::string& reply) {
  EXPECT_EQ(reply.rfind("ok:", 0), 0u) << reply;
  return reply.rfind("ok:", 0) == 0 ? util::Json::parse(reply.substr(3)) : util::Json();
}

std::string doc(const std::string& members) { return "{" + members + "}"; }

std::string answer(const std::vector<std::string>& docs, const std::string& cursor = "c1") {
  std::string out = R"({"documents":[)";
  for (size_t i = 0; i < docs.size(); ++i) out += (i ? "," : "") + docs[i];
  return out + R"(],"cursor":")" + cursor + R"("})";
}

// Files under _from_cloud, hidden ones included, as paths relative to it.
std::set<std::string> pulled_files(CloudWorld& w) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(w.vault / "_from_cloud", ec); !ec && it != fs::end(it); ++it) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), w.vault / "_from_cloud").string());
  }
  return out;
}

TEST(CloudPull, WritesDocumentsAndOriginalsAndQueuesThem) {
  CloudWorld w;
  const std::string files = w.storage.base() + "/files/";
  w.pull_answer = answer({
      doc(R"("id":"a/b","title":"x:y","markdown":"\n\n# Hello\nbody")"),
      doc(R"("id":"d2","title":"T2","summary":"short sum")"),
      doc(R"("id":"d3","title":"T3","markdown":"  \n\n ")"),
      doc(R"("id":"d4","markdown":"m4","download_url":")" + files + R"(orig.pdf?)" + testsupport::kSignature +
          R"(","original_filename":"orig.pdf","filename":"other.pdf")"),
      doc(R"("id":"d5","download_url":")" + files + R"(x")"),
      "7",
  });
  auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
  EXPECT_EQ(util::json_dump(pulled),
            R"({"cancelled":false,"message":"Wrote 5 file(s) into _from_cloud/ (markdown and/or originals).","written":5})");
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"a_b_x_y.md", "d2_T2.md", "d4_Untitled.md", "originals/d4_orig.pdf",
                                                     "originals/d5_file"}));
  const fs::path from = w.vault / "_from_cloud";
  EXPECT_EQ(testsupport::read_file(from / "a_b_x_y.md"), "\n\n# Hello\nbody");
  EXPECT_EQ(testsupport::read_file(from / "d2_T2.md"), "# T2\n\nshort sum\n");
  EXPECT_EQ(testsupport::read_file(from / "originals" / "d4_orig.pdf"), w.download_bytes);

  // Only the written files are queued, not the whole vault.
  std::set<std::string> queued;
  for (const auto& p : w.fx.state().indexer->queued_paths()) queued.insert(fs::relative(p, from).string());
  EXPECT_EQ(queued, pulled_files(w));

  EXPECT_EQ(w.progress(), (std::vector<std::string>{"pull 0/1", "pull 1/6", "pull 2/6", "pull 3/6", "pull 4/6",
                                                    "pull 5/6", "pull 6/6", "done 1/1"}));
  EXPECT_EQ(w.setting("cloud_pull_cursor"), "c1");
  for (const auto& s : w.storage.seen()) EXPECT_EQ(s.authorization, "");
  for (const auto& s : w.service.seen()) EXPECT_EQ(s.authorization, std::string("Bearer ") + testsupport::kCloudToken);

  // The next pull sends the cursor, replaces what is there and says when nothing came.
  w.pull_answer = answer({doc(R"("id":"d2","title":"T2","markdown":"changed")")}, "c2");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 1);
  EXPECT_EQ(testsupport::read_file(from / "d2_T2.md"), "changed");
  w.pull_answer = R"({"cursor":"c3"})";
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["message"], "No new cloud documents to download.");
  EXPECT_EQ(w.sinces, (std::vector<std::string>{"", "c1", "c2"}));
  EXPECT_EQ(w.setting("cloud_pull_cursor"), "c3");

  // Indexed like any other vault file, and never sent back by a backup.
  ASSERT_TRUE(w.fx.state().indexer->index_file(from / "a_b_x_y.md").ok());
  auto row = w.fx.state().db()->get_file_by_path((from / "a_b_x_y.md").string());
  ASSERT_TRUE(row.ok() && row.value());
  EXPECT_EQ(row.value()->status, db::FileStatus::Indexed);
  auto backup = answer_of(call(w.fx, "cloud_sync_now"));
  EXPECT_EQ(backup["ingested"], 0);
  EXPECT_TRUE(w.pushes.empty());
}

// Two documents with the same id and title write one file: the later text replaces the earlier, both are
// counted, and the file is queued once.
TEST(CloudPull, SameIdAndTitleTwiceWriteOneFile) {
  CloudWorld w;
  w.pull_answer = answer({doc(R"("id":"d1","title":"T","markdown":"first")"),
                          doc(R"("id":"d1","title":"T","markdown":"second")")});
  auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
  EXPECT_EQ(pulled["written"], 2);
  EXPECT_EQ(pulled_files(w), std::set<std::string>{"d1_T.md"});
  EXPECT_EQ(testsupport::read_file(w.vault / "_from_cloud" / "d1_T.md"), "second");
  EXPECT_EQ(w.fx.state().indexer->queued_paths(), std::vector<fs::path>{w.vault / "_from_cloud" / "d1_T.md"});
}

// A file that does not arrive whole is named, leaves nothing behind, and keeps the cursor where it was.
TEST(CloudPull, FailedFilesComeAgainNextTime) {
  struct Case {
    const char* name;
    std::function<void(CloudWorld&)> fault;
    std::string reply;  // error text ("err:...") or a part of the message
  };
  const Case cases[] = {
      {"connection drops during the download", [](CloudWorld& w) { w.dropping.insert("big.bin"); },
       "could not be saved and will be downloaded again next time: d1_big.bin: "},
      {"download refused", [](CloudWorld& w) { w.download_status = 404; },
       "d1_big.bin: Download failed (404 Not Found)."},
      {"pull answered 500",
       [](CloudWorld& w) {
         w.pull_status = 500;
         w.pull_answer = R"({"error":"down"})";
       },
       "err:Cloud pull failed (500 Internal Server Error): down"},
      {"pull answered HTML", [](CloudWorld& w) { w.pull_answer = "<html></html>"; },
       "err:error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w;
    w.download_bytes = std::string(200000, 'b');
    const std::string good = answer({doc(R"("id":"d1","markdown":"m1","download_url":")" + w.storage.base() +
                                         "/files/big.bin?" + testsupport::kSignature + R"(","filename":"big.bin")")});
    w.pull_answer = good;
    ASSERT_TRUE(w.fx.state().db()->set_setting("cloud_pull_cursor", "c0").ok());
    c.fault(w);
    const std::string reply = call(w.fx, "cloud_pull_now");
    EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    EXPECT_EQ(reply.find("SIGNED"), std::string::npos) << reply;
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "c0");
    EXPECT_FALSE(pulled_files(w).count("originals/d1_big.bin"));
    for (const auto& f : pulled_files(w)) EXPECT_NE(fs::path(f).filename().string()[0], '.') << "left behind: " << f;

    // The fault gone, the same answer again is written whole and the cursor moves on.
    w.dropping.clear();
    w.pull_status = 200;
    w.download_status = 200;
    w.pull_answer = good;
    w.download_bytes = std::string(200000, 'b');
    auto next = answer_of(call(w.fx, "cloud_pull_now"));
    EXPECT_EQ(next["written"], 2);
    EXPECT_EQ(w.sinces.back(), "c0");
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "c1");
    EXPECT_EQ(testsupport::read_file(w.vault / "_from_cloud" / "originals" / "d1_big.bin"), w.download_bytes);
  }
}

TEST(CloudPull, DiskFullKeepsNothingPartialAndTheCursor) {
  testsupport::in_fresh_process([] {
    CloudWorld w;
    w.download_bytes = std::string(4 << 20, 'b');
    w.pull_answer = answer({doc(R"("id":"d1","markdown":"m1","download_url":")" + w.storage.base() +
                                R"(/files/big.bin","filename":"big.bin")")});
    // Every file of this process stops growing at 1 MiB, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {1 << 20, 1 << 20};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
    EXPECT_EQ(pulled["written"], 1);
    EXPECT_NE(pulled["message"].get<std::string>().find("d1_big.bin: File too large"), std::string::npos)
        << pulled["message"];
    EXPECT_EQ(pulled_files(w), std::set<std::string>{"d1_Untitled.md"});
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "(none)");
  });
}

TEST(CloudPull, CancelAndAccountSwitch) {
  {
    // Seen before the first document: nothing written, the cursor stays.
    CloudWorld w;
    w.pull_answer = answer({doc(R"("id":"d1","markdown":"m1")")});
    w.on_pull = [&] { w.fx.state().cloud->cancel(); };
    auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
    EXPECT_EQ(util::json_dump(pulled),
              R"({"cancelled":true,"message":"Cancelled. Wrote 0 file(s) before stop.","written":0})");
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "(none)");
    EXPECT_EQ(w.progress(), (std::vector<std::string>{"pull 0/1", "cancelled 1/1"}));
    EXPECT_TRUE(w.fx.state().indexer->queued_paths().empty());
  }
  {
    // With no documents to look at, the request is discarded.
    CloudWorld w;
    w.pull_answer = R"({"cursor":"c9"})";
    w.on_pull = [&] { w.fx.state().cloud->cancel(); };
    EXPECT_FALSE(answer_of(call(w.fx, "cloud_pull_now"))["cancelled"]);
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "c9");
  }
  {
    // The cursor goes to the database the pull started with.
    CloudWorld w;
    auto first = w.fx.state().db();
    w.pull_answer = R"({"documents":[],"cursor":"c5"})";
    w.on_pull = [&] { w.fx.activate("user-2"); };
    (void)answer_of(call(w.fx, "cloud_pull_now"));
    auto stored = first->get_setting("cloud_pull_cursor");
    ASSERT_TRUE(stored.ok() && stored.value());
    EXPECT_EQ(*stored.value(), "c5");
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "(none)");
  }
}

TEST(CloudPull, NeedsAVaultFolder) {
  CloudWorld w;
  // Neither cached nor stored; an empty text is no folder.
  ASSERT_TRUE(w.fx.state().db()->set_vault_root("").ok());
  for (const auto& folder : {std::optional<std::string>(), std::optional<std::string>("")}) {
    w.fx.state().set_vault_root(folder);
    EXPECT_EQ(call(w.fx, "cloud_pull_now"), "err:Choose a vault folder first");
  }
  EXPECT_TRUE(w.service.seen().empty());
  EXPECT_TRUE(w.progress().empty());
}

}  // namespace
