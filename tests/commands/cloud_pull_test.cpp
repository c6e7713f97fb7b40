// cloud_pull_now against a fake service and a fake storage host.
#include "account/workspace.h"
#include "cloud/api_client.h"
#include "cloud/pull.h"
#include "commands/session.h"
#include "commands/cloud_world.h"
#include "indexer/notes/processed.h"
#include "indexer/parsers/file_read.h"
#include "support/extract_fixtures.h"
#include "support/case_insensitive_folder.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "util/path_text.h"

#include <csignal>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>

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
      {"storage answers 503", [](CloudWorld& w) { w.download_status = 503; },
       "will be downloaded again next time: d1_big.bin: Download failed (503 Service Unavailable)."},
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

    // The fault gone, the same answer again is written whole and the cursor moves on; a Markdown file that
    // already arrived is left as it is.
    const bool markdown_arrived = pulled_files(w).count("d1_Untitled.md") > 0;
    w.dropping.clear();
    w.pull_status = 200;
    w.download_status = 200;
    w.pull_answer = good;
    w.download_bytes = std::string(200000, 'b');
    auto next = answer_of(call(w.fx, "cloud_pull_now"));
    EXPECT_EQ(next["written"], markdown_arrived ? 1 : 2);
    EXPECT_EQ(w.sinces.back(), "c0");
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "c1");
    EXPECT_EQ(testsupport::read_file(w.vault / "_from_cloud" / "originals" / "d1_big.bin"), w.download_bytes);
    // Not for ever: the failed try was counted, and the count goes once the document arrived
    // (AFileThatKeepsFailingIsSkippedAfterBoundedTries shows the bound).
    EXPECT_EQ(w.setting("cloud_pull_tries"), "{}");
  }
}

// A file that keeps failing in a way that may pass is tried at a bounded number of pulls, each recorded; then
// it is named as skipped and the cursor moves on without it.
TEST(CloudPull, AFileThatKeepsFailingIsSkippedAfterBoundedTries) {
  struct Case {
    const char* name;
    std::function<void(CloudWorld&)> fault;
    std::string file;  // the file named
  };
  const Case cases[] = {
      {"storage answers 503 every time", [](CloudWorld& w) { w.download_status = 503; },
       "d1_big.bin: Download failed (503 Service Unavailable)"},
      {"a folder stands where the Markdown file goes",
       [](CloudWorld& w) { std::filesystem::create_directories(w.vault / "_from_cloud" / "d1_Untitled.md" / "x"); },
       "d1_Untitled.md: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w;
    w.pull_answer = answer({doc(R"("id":"d1","markdown":"m1","download_url":")" + w.storage.base() +
                                R"(/files/big.bin","filename":"big.bin")")});
    ASSERT_TRUE(w.fx.state().db()->set_setting("cloud_pull_cursor", "c0").ok());
    c.fault(w);
    for (uint32_t pull = 1; pull <= cloud::sync::kMaxPullTries; ++pull) {
      SCOPED_TRACE(pull);
      const std::string message = answer_of(call(w.fx, "cloud_pull_now"))["message"];
      EXPECT_EQ(w.sinces.back(), "c0");
      if (pull < cloud::sync::kMaxPullTries) {
        EXPECT_NE(message.find("will be downloaded again next time: " + c.file), std::string::npos) << message;
        EXPECT_EQ(w.setting("cloud_pull_cursor"), "c0");
        EXPECT_EQ(util::Json::parse(w.setting("cloud_pull_tries"))["d1"], pull);
      } else {
        EXPECT_NE(message.find("1 failed 3 times and is skipped: " + c.file), std::string::npos) << message;
        EXPECT_EQ(w.setting("cloud_pull_cursor"), "c1");
        EXPECT_EQ(w.setting("cloud_pull_tries"), "{}");
      }
    }
    (void)call(w.fx, "cloud_pull_now");
    EXPECT_EQ(w.sinces.back(), "c1");
  }
}

// A download that can never succeed is named and passed over: it must not hold every later pull back.
TEST(CloudPull, FilesThatCanNeverArriveDoNotHoldTheCursor) {
  struct Case {
    const char* name;
    std::string url;  // after the storage host's address, or whole when it has a scheme
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"address refused", "http://192.0.2.1/files/big.bin", 200, "Refused download address (https only)"},
      {"not found", "/files/big.bin", 404, "Download failed (404 Not Found)"},
      {"forbidden", "/files/big.bin", 403, "Download failed (403 Forbidden)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWorld w;
    w.download_status = c.status;
    const std::string url = c.url.rfind("http", 0) == 0 ? c.url : w.storage.base() + c.url;
    w.pull_answer = answer({doc(R"("id":"d1","markdown":"m1","download_url":")" + url + R"(","filename":"big.bin")")});
    ASSERT_TRUE(w.fx.state().db()->set_setting("cloud_pull_cursor", "c0").ok());
    auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
    EXPECT_EQ(pulled["message"], "Wrote 1 file(s) into _from_cloud/, but 1 could not be downloaded and will not be "
                                 "tried again: d1_big.bin: " + c.reason + ".");
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "c1");
    EXPECT_EQ(pulled_files(w), std::set<std::string>{"d1_Untitled.md"});
    (void)call(w.fx, "cloud_pull_now");
    EXPECT_EQ(w.sinces.back(), "c1");
  }
}

// Names longer than a file system takes are cut on a character boundary; an original keeps its extension.
TEST(CloudPull, LongNamesAreCutToTheFileSystemLimit) {
  CloudWorld w;
  const std::string id = "0f8e2a4c-1111-4222-8333-444455556666";
  std::string title, original;
  for (int i = 0; i < 110; ++i) title += "\xd0\x94";      // 220 bytes: with the id and ".md", 260
  for (int i = 0; i < 150; ++i) original += "\xd0\x96";   // 300 bytes
  w.pull_answer = answer({doc(R"("id":")" + id + R"(","title":")" + title + R"(","markdown":"m1","download_url":")" +
                              w.storage.base() + R"(/files/x","original_filename":")" + original + R"(.pdf")")});
  auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
  EXPECT_EQ(pulled["written"], 2) << pulled["message"];
  EXPECT_EQ(w.setting("cloud_pull_cursor"), "c1");
  const std::set<std::string> names = pulled_files(w);
  ASSERT_EQ(names.size(), 2u);
  for (const auto& rel : names) {
    const std::string name = fs::path(rel).filename().string();
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind(id + "_", 0), 0u);
    EXPECT_TRUE(util::is_valid_utf8(name));
    EXPECT_GE(name.size(), 254u);  // as much of the name as fits, less at most one cut character
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(fs::path(name).extension(), rel.rfind("originals/", 0) == 0 ? ".pdf" : ".md");
  }
}

struct FileState {
  uintmax_t size;
  int64_t mtime_ns;
  ino_t inode;
  bool operator==(const FileState&) const = default;
};

// Every file under _from_cloud with what shows that it was written again.
std::map<std::string, FileState> disk_state(CloudWorld& w) {
  std::map<std::string, FileState> out;
  for (const auto& rel : pulled_files(w)) {
    struct stat st {};
    EXPECT_EQ(::stat((w.vault / "_from_cloud" / rel).c_str(), &st), 0);
    out[rel] = {static_cast<uintmax_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                st.st_ino};
  }
  return out;
}

// What the indexer does with everything in _from_cloud: a PDF gets its note and moves into "_originals".
void index_pulled(CloudWorld& w) {
  for (const auto& rel : pulled_files(w)) {
    const fs::path p = w.vault / "_from_cloud" / rel;
    if (indexer::processed::should_skip_path(p)) continue;
    ASSERT_TRUE(w.fx.state().indexer->index_file(p).ok()) << rel;
  }
}

std::vector<std::string> hits(CloudWorld& w, const std::string& word) {
  auto found = w.fx.state().db()->keyword_search(word, 10);
  EXPECT_TRUE(found.ok());
  std::vector<std::string> names;
  for (const auto& h : found.value_or({})) names.push_back(h.file_name);
  return names;
}

// Pulling the same document again must not add copies once the indexer has archived its original.
TEST(CloudPull, RepeatedPullsOfARichOriginalKeepOneCopy) {
  CloudWorld w;
  w.download_bytes = extract_fixtures::text_pdf({{"Lighthouse keeper log"}});
  w.pull_answer = answer({doc(R"("id":"d1","title":"report","markdown":"m1","download_url":")" + w.storage.base() +
                              R"(/files/report.pdf","original_filename":"report.pdf")")});
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 2);
  index_pulled(w);
  const auto first = disk_state(w);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_report.md", "originals/d1_report.md",
                                                     "originals/_originals/d1_report.pdf"}));
  EXPECT_EQ(hits(w, "lighthouse"), std::vector<std::string>{"d1_report.md"});

  for (int again = 0; again < 2; ++again) {
    auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
    EXPECT_EQ(pulled["written"], 0);
    EXPECT_EQ(pulled["message"], "No new cloud documents to download.");
    index_pulled(w);
    EXPECT_EQ(disk_state(w), first);
    EXPECT_EQ(hits(w, "lighthouse"), std::vector<std::string>{"d1_report.md"});
  }

  // Changed bytes take the place of the old original and its note.
  w.download_bytes = extract_fixtures::text_pdf({{"Harbour master log"}});
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 1);
  index_pulled(w);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_report.md", "originals/d1_report.md",
                                                     "originals/_originals/d1_report.pdf"}));
  EXPECT_EQ(testsupport::read_file(w.vault / "_from_cloud" / "originals" / "_originals" / "d1_report.pdf"),
            w.download_bytes);
  EXPECT_EQ(hits(w, "harbour"), std::vector<std::string>{"d1_report.md"});
  EXPECT_TRUE(hits(w, "lighthouse").empty());
}

// A document that comes again under a new title or original file name replaces what it wrote before: the old
// files, the note the indexer made of the old original and its archived copy go, and search finds it once.
TEST(CloudPull, ARenamedDocumentReplacesItsOldFiles) {
  CloudWorld w;
  w.download_bytes = extract_fixtures::text_pdf({{"Lighthouse keeper log"}});
  auto version = [&](const std::string& title, const std::string& original, const std::string& cursor) {
    return answer({doc(R"("id":"d1","title":")" + title + R"(","markdown":"m1","download_url":")" +
                       w.storage.base() + "/files/" + original + R"(","original_filename":")" + original + R"(")")},
                  cursor);
  };
  w.pull_answer = version("old", "old.pdf", "c1");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 2);
  index_pulled(w);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_old.md", "originals/d1_old.md",
                                                     "originals/_originals/d1_old.pdf"}));

  w.pull_answer = version("new", "new.pdf", "c2");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 2);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_new.md", "originals/d1_new.pdf"}));
  index_pulled(w);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_new.md", "originals/d1_new.md",
                                                     "originals/_originals/d1_new.pdf"}));
  EXPECT_EQ(hits(w, "lighthouse"), std::vector<std::string>{"d1_new.md"});
  auto rows = w.fx.state().db()->list_files();
  ASSERT_TRUE(rows.ok());
  for (const auto& f : rows.value()) EXPECT_EQ(f.path.find("d1_old"), std::string::npos) << f.path;
}

// The note the indexer made of a pulled original is the user's once edited: new bytes of the original and a new
// name of the document leave it, and the copy it was made from, as they are; the new extraction goes beside it.
TEST(CloudPull, AnEditedNoteOfAPulledOriginalIsKept) {
  CloudWorld w;
  auto version = [&](const std::string& original, const std::string& cursor) {
    return answer({doc(R"("id":"d1","title":"report","markdown":"m1","download_url":")" + w.storage.base() +
                       "/files/" + original + R"(","original_filename":")" + original + R"(")")},
                  cursor);
  };
  const fs::path originals = w.vault / "_from_cloud" / "originals";
  w.download_bytes = extract_fixtures::text_pdf({{"Lighthouse keeper log"}});
  w.pull_answer = version("report.pdf", "c1");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 2);
  index_pulled(w);
  const fs::path note = originals / "d1_report.md";
  const std::string edited = testsupport::read_file(note) + "\nMy own words about the keeper.\n";
  testsupport::write_file(note, edited);

  // New bytes: the edited note and its archived copy stay; the new bytes get "(new extraction)".
  w.download_bytes = extract_fixtures::text_pdf({{"Harbour master log"}});
  w.pull_answer = version("report.pdf", "c2");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 1);
  index_pulled(w);
  EXPECT_EQ(testsupport::read_file(note), edited);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_report.md", "originals/d1_report.md",
                                                     "originals/d1_report (new extraction).md",
                                                     "originals/_originals/d1_report.pdf",
                                                     "originals/_originals/d1_report-1.pdf"}));
  EXPECT_EQ(hits(w, "keeper"), std::vector<std::string>{"d1_report.md"});
  EXPECT_EQ(hits(w, "harbour"), std::vector<std::string>{"d1_report (new extraction).md"});

  // The same bytes again change nothing.
  w.pull_answer = version("report.pdf", "c3");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 0);
  index_pulled(w);
  EXPECT_EQ(pulled_files(w).size(), 5u);

  // A new name: the unedited note of the last bytes goes with its copy, the edited one stays.
  w.pull_answer = version("renamed.pdf", "c4");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 1);
  index_pulled(w);
  EXPECT_EQ(testsupport::read_file(note), edited);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_report.md", "originals/d1_report.md",
                                                     "originals/_originals/d1_report.pdf", "originals/d1_renamed.md",
                                                     "originals/_originals/d1_renamed.pdf"}));
  EXPECT_EQ(hits(w, "keeper"), std::vector<std::string>{"d1_report.md"});
}

// On a case-insensitive vault a name that changes only in case is the file just written: it stays.
void expect_case_rename_keeps_the_files(CloudWorld& w) {
  auto version = [&](const std::string& title, const std::string& original, const std::string& cursor) {
    return answer({doc(R"("id":"r3","title":")" + title + R"(","markdown":"quarterly figures","download_url":")" +
                       w.storage.base() + "/files/" + original + R"(","original_filename":")" + original + R"(")")},
                  cursor);
  };
  w.pull_answer = version("Report", "scan-new.txt", "c1");
  EXPECT_EQ(answer_of(call(w.fx, "cloud_pull_now"))["written"], 2);
  w.pull_answer = version("REPORT", "SCAN-NEW.txt", "c2");
  (void)answer_of(call(w.fx, "cloud_pull_now"));
  const fs::path folder = w.vault / "_from_cloud";
  EXPECT_EQ(testsupport::read_file(folder / "r3_REPORT.md"), "quarterly figures");
  EXPECT_EQ(testsupport::read_file(folder / "originals" / "r3_SCAN-NEW.txt"), w.download_bytes);
  EXPECT_EQ(w.setting("cloud_pull_cursor"), "c2");
}

TEST(CloudPull, ANameChangedOnlyInCaseKeepsItsFileOnACaseInsensitiveVault) {
  testsupport::CaseInsensitiveFolder folder;
  if (!folder.ready()) GTEST_SKIP() << folder.why_not();
  CloudWorld w;
  w.vault = folder.path() / "vault";
  fs::create_directories(w.vault);
  ASSERT_TRUE(w.fx.state().db()->set_setting("vault_root", w.vault.string()).ok());
  w.fx.cache_vault_root(w.vault.string());
  expect_case_rename_keeps_the_files(w);
}

// The same decision without a case-insensitive file system: what counts as the file just written is asked.
TEST(CloudPull, ARenamedFileThatIsTheFileJustWrittenStays) {
  testsupport::TempDir dir;
  auto db = db::Database::open(dir / "v.db", testsupport::db_options());
  ASSERT_TRUE(db.ok()) << db.error();
  testsupport::write_file(dir / "r3_Report.md", "old spelling");
  testsupport::write_file(dir / "r3_REPORT.md", "written now");
  testsupport::write_file(dir / "r3_Other.md", "another name");
  auto same_ignoring_case = [](const fs::path& a, const fs::path& b) {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return lower(a.string()) == lower(b.string());
  };
  EXPECT_FALSE(cloud::sync::remove_renamed(*db.value(), dir.path(), "r3_Report.md", dir / "r3_REPORT.md", nullptr,
                                           same_ignoring_case));
  EXPECT_TRUE(fs::exists(dir / "r3_Report.md"));
  EXPECT_TRUE(cloud::sync::remove_renamed(*db.value(), dir.path(), "r3_Other.md", dir / "r3_REPORT.md", nullptr,
                                          same_ignoring_case));
  EXPECT_FALSE(fs::exists(dir / "r3_Other.md"));
  // By default the same file is the same device and inode, whatever the spelling.
  fs::create_hard_link(dir / "r3_REPORT.md", dir / "r3_Linked.md");
  EXPECT_FALSE(cloud::sync::remove_renamed(*db.value(), dir.path(), "r3_Linked.md", dir / "r3_REPORT.md", nullptr));
  EXPECT_TRUE(fs::exists(dir / "r3_Linked.md"));
}

// An original the indexer would refuse for its size is not kept, and not counted as written.
TEST(CloudPull, AnOriginalAboveTheIndexersLimitIsNotKept) {
  CloudWorld w;
  w.download_bytes = std::string(indexer::parsers::kMaxTextFileBytes + 1, 'x');
  w.pull_answer = answer({doc(R"("id":"d1","markdown":"m1","download_url":")" + w.storage.base() +
                              R"(/files/huge.txt","filename":"huge.txt")")});
  auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
  EXPECT_EQ(pulled["written"], 1);
  EXPECT_NE(pulled["message"].get<std::string>().find(
                "could not be downloaded and will not be tried again: d1_huge.txt: File is too large to index"),
            std::string::npos)
      << pulled["message"];
  EXPECT_EQ(pulled_files(w), std::set<std::string>{"d1_Untitled.md"});
  EXPECT_EQ(w.setting("cloud_pull_cursor"), "c1");
}

// The limit holds while the original streams in: the download stops once it passes it, not after the whole file.
TEST(CloudPull, AnOriginalAboveTheLimitStopsAsItPassesIt) {
  CloudWorld w;
  w.stream_bytes = 3 * indexer::parsers::kMaxTextFileBytes;
  w.pull_answer = answer({doc(R"("id":"d1","markdown":"m1","download_url":")" + w.storage.base() +
                              R"(/files/huge.txt","filename":"huge.txt")")});
  auto pulled = answer_of(call(w.fx, "cloud_pull_now"));
  EXPECT_NE(pulled["message"].get<std::string>().find(
                "could not be downloaded and will not be tried again: d1_huge.txt: File is too large to index"),
            std::string::npos)
      << pulled["message"];
  EXPECT_EQ(pulled_files(w), std::set<std::string>{"d1_Untitled.md"});
  w.storage.stop();
  EXPECT_LT(w.streamed.load(), 2 * indexer::parsers::kMaxTextFileBytes);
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

// Another account signs in while the pull request is answered: the pull stops before its first document, says
// why, and leaves the cursor and the indexer alone; the first account's next pull asks from the same place.
TEST(CloudPull, ASignInDuringThePullStopsIt) {
  CloudWorld w;
  auto db_a = w.fx.state().db();
  w.pull_answer = answer({doc(R"("id":"d1","title":"T1","markdown":"first")"),
                          doc(R"("id":"d2","title":"T2","markdown":"second")")});
  w.on_pull = [&] { testsupport::sign_in(w.fx, "user-2"); };
  EXPECT_EQ(call(w.fx, "cloud_pull_now"), std::string("err:") + account::kWorkspaceChanged);
  EXPECT_TRUE(pulled_files(w).empty());
  EXPECT_TRUE(w.fx.state().indexer->queued_paths().empty());
  ASSERT_NE(w.fx.state().db(), db_a);
  EXPECT_EQ(w.setting("cloud_pull_cursor"), "(none)");
  auto stored = db_a->get_setting("cloud_pull_cursor");
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored.value());
  // The request went with the first account's token only.
  for (const auto& s : w.service.seen()) EXPECT_EQ(s.authorization, std::string("Bearer ") + testsupport::kCloudToken);
}

// The account signs out while a document's original downloads: that document is finished, the ones after it
// are not written.
TEST(CloudPull, ASignOutStopsThePullAtTheNextDocument) {
  CloudWorld w;
  w.pull_answer = answer({doc(R"("id":"d1","title":"T1","markdown":"first","download_url":")" + w.storage.base() +
                              R"(/files/a.txt","filename":"a.txt")"),
                          doc(R"("id":"d2","title":"T2","markdown":"second")"),
                          doc(R"("id":"d3","title":"T3","markdown":"third")")});
  w.on_download = [&] { ASSERT_TRUE(commands::logout(w.fx.app).ok()); };
  EXPECT_EQ(call(w.fx, "cloud_pull_now"), std::string("err:") + account::kWorkspaceChanged);
  EXPECT_EQ(pulled_files(w), (std::set<std::string>{"d1_T1.md", "originals/d1_a.txt"}));
  EXPECT_TRUE(w.fx.state().indexer->queued_paths().empty());
}

// An answer beyond the cap on JSON answers is not read past it, whether its length is announced or not: the pull
// stops there, says why in plain words and changes nothing; the service could send only a little more than the
// cap before the client hung up.
TEST(CloudPull, AnAnswerAboveTheJsonCapIsNotReadPastIt) {
  constexpr uint64_t kCap = cloud::api_client::kMaxJsonAnswerBytes;
  constexpr uint64_t kOffered = 8 * kCap;
  const std::string block(1 << 20, ' ');
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "chunked");
    CloudWorld w;
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    w.pull_body = [&, sent](httplib::Response& res) {
      if (announced) {
        res.set_content_provider(kOffered, "application/json",
                                 [&, sent](size_t, size_t length, httplib::DataSink& sink) {
                                   const size_t n = std::min(length, block.size());
                                   if (!sink.write(block.data(), n)) return false;
                                   *sent += n;
                                   return true;
                                 });
      } else {
        res.set_chunked_content_provider("application/json", [&, sent](size_t offset, httplib::DataSink& sink) {
          if (offset >= kOffered) {
            sink.done();
            return true;
          }
          if (!sink.write(block.data(), block.size())) return false;
          *sent += block.size();
          return true;
        });
      }
    };
    EXPECT_EQ(call(w.fx, "cloud_pull_now"), "err:The service's answer was larger than 64 MiB, so it was not read");
    // Far short of what was offered: the socket buffers on both sides (tens of MiB on loopback) hold the rest.
    EXPECT_LT(sent->load(), 2 * kCap);
    EXPECT_EQ(w.setting("cloud_pull_cursor"), "(none)");
    EXPECT_TRUE(pulled_files(w).empty());
  }
}

TEST(CloudPull, NeedsAVaultFolder) {
  CloudWorld w;
  // Neither cached nor stored; an empty text is no folder.
  ASSERT_TRUE(w.fx.state().db()->set_vault_root("").ok());
  for (const auto& folder : {std::optional<std::string>(), std::optional<std::string>("")}) {
    w.fx.cache_vault_root(folder);
    EXPECT_EQ(call(w.fx, "cloud_pull_now"), "err:Choose a vault folder first");
  }
  EXPECT_TRUE(w.service.seen().empty());
  EXPECT_TRUE(w.progress().empty());
}

}  // namespace
