// Indexing single files end to end into a real account database, and the worker thread.
#include "indexer_worker/index_file_fixture.h"

#include "account/home.h"
#include "db/statement.h"
#include "indexer_worker/account_vault.h"
#include "support/extract_fixtures.h"
#include "support/text_embedder.h"
#include "support/full_disk.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using testsupport::wait_until;
using namespace std::chrono_literals;
using indexer::worker::IndexerHandle;

using namespace index_file_fixture;

TEST_F(IndexFileTest, PlainFilesAreIndexedInPlace) {
  struct Case {
    const char* name;
    const char* content;
    std::optional<std::string> mime;
    const char* word;
  };
  const Case cases[] = {
      {"notes.md", "# Travel\n\nPack the umbrella for Lisbon.\n", "text/markdown", "umbrella"},
      {"todo.txt", "buy saffron and lemons\n", "text/plain", "saffron"},
      {"main.rs", "fn main() { println!(\"quokka\"); }\n", "application/octet-stream", "quokka"},
      {"README", "plain words about narwhals\n", std::nullopt, "narwhals"},
      {"server.log", "connection from marmalade host\n", "application/octet-stream", "marmalade"},
  };
  for (const auto& c : cases) {
    const fs::path p = vault() / c.name;
    testsupport::write_file(p, c.content);
    auto st = handle->index_file(p);
    ASSERT_TRUE(st) << c.name << ": " << st.error();
    auto r = row(p);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, db::FileStatus::Indexed) << c.name;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->mime, c.mime) << c.name;
    EXPECT_EQ(r->size_bytes, static_cast<int64_t>(std::string(c.content).size())) << c.name;
    EXPECT_GE(r->chunk_count, 1) << c.name;
    EXPECT_EQ(hit_names(c.word), std::set<std::string>{c.name}) << c.name;
  }
  // Indexing a file again keeps its row (id and creation time).
  const fs::path p = vault() / "notes.md";
  auto before = row(p);
  testsupport::write_file(p, "# Travel\n\nNow Porto instead.\n");
  ASSERT_TRUE(handle->index_file(p));
  auto after = row(p);
  EXPECT_EQ(after->id, before->id);
  EXPECT_EQ(after->created_at, before->created_at);
  EXPECT_TRUE(hit_names("umbrella").empty());
  EXPECT_EQ(hit_names("Porto"), std::set<std::string>{"notes.md"});
  EXPECT_EQ(rows().size(), std::size(cases));
}

TEST_F(IndexFileTest, PdfInTheVaultBecomesANoteAndIsArchived) {
  write_pdf(vault() / "report.pdf", "Quarterly figures for the lighthouse");
  ASSERT_TRUE(handle->index_file(vault() / "report.pdf"));

  EXPECT_EQ(listing(vault()), (std::set<fs::path>{"report.md", "_originals"}));
  EXPECT_EQ(listing(vault() / "_originals"), std::set<fs::path>{"report.pdf"});
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, util::path_to_text(vault() / "report.md"));
  EXPECT_EQ(all[0].status, db::FileStatus::Indexed);
  EXPECT_EQ(hit_names("lighthouse"), std::set<std::string>{"report.md"});
  const std::string note = testsupport::read_file(vault() / "report.md");
  EXPECT_EQ(note.rfind("# report\n\nSource file: `report.pdf`\nProcessed: local Lirvex extract (pdf)\n\n", 0), 0u)
      << note;

  // A second PDF of the same name: its own note, and its original archived under a new name.
  write_pdf(vault() / "report.pdf", "Annual figures for the harbour");
  ASSERT_TRUE(handle->index_file(vault() / "report.pdf"));
  EXPECT_EQ(listing(vault() / "_originals"), (std::set<fs::path>{"report.pdf", "report-1.pdf"}));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(hit_names("harbour"), std::set<std::string>{"report.pdf.md"});
}

// exFAT through FUSE refuses hard links and has no exclusive rename: notes are placed all the same, beside an
// archived original and beside one kept in its watch folder.
TEST_F(IndexFileTest, NotesArePlacedWhereHardLinksAreRefused) {
  write_pdf(vault() / "report.pdf", "Quarterly figures for the lighthouse");
  write_pdf(watch() / "scan.pdf", "Tide tables for the harbour");
  util::Status in_vault = util::err("not run"), in_watch = util::err("not run");
  ASSERT_TRUE(testsupport::run_with_refusals({{__NR_renameat2, EINVAL}, {__NR_link, EPERM}, {__NR_linkat, EPERM}}, [&] {
    in_vault = handle->index_file(vault() / "report.pdf");
    in_watch = handle->index_file(watch() / "scan.pdf");
  }));
  ASSERT_TRUE(in_vault) << in_vault.error();
  ASSERT_TRUE(in_watch) << in_watch.error();
  EXPECT_EQ(listing(vault()), (std::set<fs::path>{"report.md", "_originals"}));
  EXPECT_EQ(listing(vault() / "_originals"), std::set<fs::path>{"report.pdf"});
  EXPECT_EQ(listing(watch()), (std::set<fs::path>{"scan.pdf", "scan.md"}));
  EXPECT_EQ(hit_names("lighthouse"), std::set<std::string>{"report.md"});
  EXPECT_EQ(hit_names("harbour"), std::set<std::string>{"scan.md"});
}

// A note that cannot be placed at all leaves the original with an error row the user sees, not nothing.
TEST_F(IndexFileTest, ANoteThatCannotBePlacedIsAnErrorRow) {
  write_pdf(vault() / "report.pdf", "Quarterly figures for the lighthouse");
  util::Status indexed;
  ASSERT_TRUE(testsupport::run_with_refusals({{__NR_renameat2, EINVAL},
                                              {__NR_link, EPERM},
                                              {__NR_linkat, EPERM},
                                              {__NR_rename, EPERM},
                                              {__NR_renameat, EPERM}},
                                             [&] { indexed = handle->index_file(vault() / "report.pdf"); }));
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error(), "Could not write processed markdown: Operation not permitted");
  auto failed = row(vault() / "report.pdf");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, db::FileStatus::Error);
  EXPECT_EQ(failed->error_message, std::optional<std::string>(indexed.error()));
  EXPECT_EQ(listing(vault()), std::set<fs::path>{"report.pdf"});
}

// A note in the vault that the user edited stays when an original of the same name is indexed again; the new
// extraction is written beside it, as for originals kept in watch folders.
TEST_F(IndexFileTest, AnEditedVaultNoteIsKeptWhenItsOriginalComesAgain) {
  write_pdf(vault() / "report.pdf", "Quarterly figures for the lighthouse");
  ASSERT_TRUE(handle->index_file(vault() / "report.pdf"));
  const std::string edited = testsupport::read_file(vault() / "report.md") + "\nMy own remarks.\n";
  testsupport::write_file(vault() / "report.md", edited);
  write_pdf(vault() / "report.pdf", "Annual figures for the harbour");
  ASSERT_TRUE(handle->index_file(vault() / "report.pdf"));
  EXPECT_EQ(testsupport::read_file(vault() / "report.md"), edited);
  EXPECT_EQ(listing(vault()), (std::set<fs::path>{"report.md", "report (new extraction).md", "_originals"}));
  EXPECT_EQ(hit_names("harbour"), std::set<std::string>{"report (new extraction).md"});
}

TEST_F(IndexFileTest, RichFileInAWatchFolderStaysAndKeepsOneNote) {
  const fs::path pdf = watch() / "minutes.pdf";
  write_pdf(pdf, "Minutes mention the greenhouse");
  ASSERT_TRUE(handle->index_file(pdf));
  EXPECT_EQ(listing(watch()), (std::set<fs::path>{"minutes.pdf", "minutes.md"}));

  // Every start and every change queues it again: the one note is rewritten, no numbered copies appear.
  write_pdf(pdf, "Minutes mention the orchard");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handle->index_file(pdf));
  EXPECT_EQ(listing(watch()), (std::set<fs::path>{"minutes.pdf", "minutes.md"}));
  EXPECT_NE(testsupport::read_file(watch() / "minutes.md").find("orchard"), std::string::npos);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, util::path_to_text(watch() / "minutes.md"));
  EXPECT_EQ(hit_names("orchard"), std::set<std::string>{"minutes.md"});
  EXPECT_TRUE(hit_names("greenhouse").empty());

  // A user's own note of the same stem is not taken for the PDF's note.
  testsupport::write_file(watch() / "plan.md", "# plan\n\nmy own words\n");
  write_pdf(watch() / "plan.pdf", "The plan document text");
  ASSERT_TRUE(handle->index_file(watch() / "plan.pdf"));
  EXPECT_EQ(testsupport::read_file(watch() / "plan.md"), "# plan\n\nmy own words\n");
  EXPECT_TRUE(fs::exists(watch() / "plan.pdf.md"));
}

TEST_F(IndexFileTest, WordDocumentIsIndexedThroughItsNote) {
  write_docx(vault() / "letter.docx", {"Dear committee", "The kiwi orchard expands"});
  ASSERT_TRUE(handle->index_file(vault() / "letter.docx"));
  EXPECT_TRUE(fs::exists(vault() / "_originals" / "letter.docx"));
  EXPECT_EQ(hit_names("kiwi"), std::set<std::string>{"letter.md"});
  EXPECT_FALSE(row(vault() / "letter.docx"));
}

TEST_F(IndexFileTest, FailuresAreStoredOnTheRow) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  const Case cases[] = {
      {"empty.md", "", "No indexable text"},
      {"blank.txt", "  \n\n\t\n", "No indexable text"},
      {"voice.m4a", "not really audio", "Install Video & audio in Features to transcribe this file, then use Reindex errors on the Upload screen."},
      {"clip.mp4", "not really video", "Install Video & audio in Features to transcribe this file, then use Reindex errors on the Upload screen."},
      {"old.doc", "binary", "Legacy .doc is not supported locally. Save as .docx or PDF, then add again."},
  };
  for (const auto& c : cases) {
    const fs::path p = vault() / c.name;
    testsupport::write_file(p, c.content);
    auto st = handle->index_file(p);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.error);
    auto r = row(p);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, db::FileStatus::Error);
    EXPECT_EQ(r->error_message, c.error);
    EXPECT_EQ(r->chunk_count, 0);
    EXPECT_EQ(r->size_bytes, static_cast<int64_t>(c.content.size()));
  }
  // Nothing was written or moved for the media files.
  EXPECT_FALSE(fs::exists(vault() / "_originals"));
  EXPECT_FALSE(fs::exists(vault() / "voice.md"));
  EXPECT_TRUE(fs::exists(vault() / "voice.m4a"));
}

// The row cannot take the failure: the answer says so instead of leaving a row that claims to be processing.
TEST_F(IndexFileTest, AFailureThatCannotBeRecordedIsSaidSo) {
  const fs::path note = vault() / "good.md";
  testsupport::write_file(note, "# Good\n\nquokka marmot\n");
  ASSERT_TRUE(handle->index_file(note));
  {
    db::Database::Lock lock(*db);
    ASSERT_TRUE(db::detail::exec(lock.conn(), "CREATE TEMP TRIGGER refuse_error BEFORE UPDATE ON files "
                                              "WHEN NEW.status = 'error' BEGIN "
                                              "SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  testsupport::write_file(note, "");
  auto st = handle->index_file(note);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No indexable text (and the failure could not be recorded: database or disk is full)");
}

TEST_F(IndexFileTest, NothingToDoCountsAsSuccess) {
  fs::create_directories(vault() / "folder.md");
  testsupport::write_file(vault() / ".hidden.md", "secret");
  write_pdf(vault() / "_originals" / "x.pdf", "archived text");
  testsupport::write_file(vault() / "Thumbs.db", "x");
  for (const fs::path& p : {vault() / "missing.md", vault() / "folder.md", vault() / ".hidden.md",
                            vault() / "_originals" / "x.pdf", vault() / "Thumbs.db"})
    EXPECT_TRUE(handle->index_file(p)) << p;
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(listing(vault() / "_originals"), std::set<fs::path>{"x.pdf"});
}

TEST_F(IndexFileTest, TextThatNoLongerIndexesTakesItsOldChunksAlong) {
  // Emptied, blanked, or no longer readable as text: none of the old words stay searchable, and the
  // row's count agrees with its chunks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"emptied", ""}, {"blanked", "  \n\t\n  "}, {"not text any more", "\xFF\xFE broken"}};
  for (const auto& [name, content] : cases) {
    const fs::path note = vault() / "good.md";
    testsupport::write_file(note, "# Good\n\nquokka marmot\n");
    ASSERT_TRUE(handle->index_file(note)) << name;
    ASSERT_EQ(hit_names("quokka"), std::set<std::string>{"good.md"}) << name;

    testsupport::write_file(note, content);
    EXPECT_FALSE(handle->index_file(note)) << name;
    auto r = row(note);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, db::FileStatus::Error) << name;
    EXPECT_EQ(r->chunk_count, 0) << name;
    EXPECT_TRUE(db->list_chunk_contents(r->id)->empty()) << name;
    EXPECT_TRUE(hit_names("quokka").empty()) << name;
  }
}

TEST_F(IndexFileTest, HashVectorsAreNotCreditedToTheModel) {
  ASSERT_TRUE(db->set_setting("embedding_engine", "minilm-l6-v2-content"));
  testsupport::write_file(vault() / "a.md", "some text");
  ASSERT_TRUE(handle->index_file(vault() / "a.md"));
  EXPECT_EQ(*db->get_setting("embedding_engine"), std::optional<std::string>("hash-fallback"));
}

TEST_F(IndexFileTest, WorkerIndexesAFolderEndToEnd) {
  testsupport::write_file(vault() / "a.md", "# A\n\nabout pelicans\n");
  testsupport::write_file(vault() / "b.txt", "about herons\n");
  testsupport::write_file(vault() / "c.py", "print('about storks')\n");
  write_pdf(vault() / "d.pdf", "about cormorants");
  write_docx(vault() / "e.docx", {"about flamingos"});
  testsupport::write_file(vault() / "f.md", "");
  ASSERT_TRUE(db->upsert_file([&] {
    db::VaultFile gone;
    gone.id = "gone";
    gone.path = util::path_to_text(vault() / "gone.md");
    gone.name = "gone.md";
    gone.status = db::FileStatus::Indexed;
    return gone;
  }()));

  handle->enqueue_dir(vault());  // before the worker writes notes into the folder
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  ASSERT_TRUE(wait_until([&] {
    auto s = handle->status();
    return s.idle && s.indexed_count + s.error_count == 6;
  }));
  auto s = handle->status();
  EXPECT_EQ(s.indexed_count, 5u);
  EXPECT_EQ(s.error_count, 1u);
  for (const char* word : {"pelicans", "herons", "storks", "cormorants", "flamingos"})
    EXPECT_EQ(hit_names(word).size(), 1u) << word;
  EXPECT_FALSE(row(vault() / "gone.md"));  // pruned at start
  EXPECT_EQ(row(vault() / "f.md")->status, db::FileStatus::Error);

  // A switch of database empties the queue state and the counters.
  handle->set_db(db);
  EXPECT_EQ(handle->status(), (indexer::worker::IndexerStatus{true, 0, std::nullopt, 0, 0}));

  handle->request_stop();
  EXPECT_TRUE(wait_until([&] { return handle.use_count() == 1; }));
}

// Links to places inside the folders (the vault itself, a sub-folder, a file, a watch folder's link into the
// vault) and rows an older build kept under them: the start-up prune and walk leave one row per file, under
// its own path, and an edit made while the application was closed reaches that row.
TEST_F(IndexFileTest, LinksInsideTheFoldersLeaveOneRowPerFileUnderItsOwnPath) {
  const fs::path inside = vault() / "sub" / "inside.md";
  testsupport::write_file(inside, "# Inside\n\nold kiwis\n");
  fs::create_directory_symlink(".", vault() / "mirror");
  fs::create_directory_symlink("sub", vault() / "sublink");
  fs::create_symlink(inside, vault() / "file-link.md");
  fs::create_directory_symlink(vault() / "sub", watch() / "to-vault");
  const fs::path aliases[] = {vault() / "mirror" / "sub" / "inside.md", vault() / "sublink" / "inside.md",
                              vault() / "file-link.md", watch() / "to-vault" / "inside.md"};
  int n = 0;
  for (const auto& alias : aliases) {
    db::VaultFile old;
    old.id = "alias-" + std::to_string(n++);
    old.path = util::path_to_text(alias);
    old.name = "inside.md";
    old.status = db::FileStatus::Processing;
    old.updated_at = 1;
    ASSERT_TRUE(db->upsert_file(old));
    ASSERT_TRUE(db->store_chunk_embeddings(old.id, {"old kiwis"}, {std::nullopt}));
  }
  testsupport::write_file(inside, "# Inside\n\nnew mangoes\n");  // while the application was closed

  ASSERT_TRUE(db->prune_missing_files());
  handle->enqueue_dir(vault());
  handle->enqueue_dir(watch());
  EXPECT_EQ(handle->queued_paths(), std::vector<fs::path>{inside});
  for (const auto& p : handle->queued_paths()) ASSERT_TRUE(handle->index_file(p));
  // A link's path handed in directly is indexed under the file's own path.
  handle->set_db(db);
  ASSERT_TRUE(handle->index_file(vault() / "sublink" / "inside.md"));
  EXPECT_EQ(handle->queued_paths(), std::vector<fs::path>{inside});

  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, util::path_to_text(inside));
  EXPECT_EQ(all[0].status, db::FileStatus::Indexed);
  EXPECT_TRUE(hit_names("kiwis").empty());
  EXPECT_EQ(hit_names("mangoes"), std::set<std::string>{"inside.md"});
}

// Files that arrive while the disk is full cannot even get a row (which is what re-indexing works from):
// they are tried again once space has come back, without a restart, and reported once however often tried.
TEST_F(IndexFileTest, FilesMetByAFullDiskAreIndexedOnceSpaceReturns) {
  handle->set_full_disk_retry(50ms);
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  const std::vector<std::pair<fs::path, std::string>> files = {
      {vault() / "a.md", "about albatrosses"}, {vault() / "b.txt", "about bitterns"}, {watch() / "c.md", "about coots"}};
  {
    testsupport::full_disk::Scoped full;
    for (const auto& [path, text] : files) {
      testsupport::write_file(path, text + "\n");
      handle->enqueue_path(path);
    }
    ASSERT_TRUE(wait_until([&] { return handle->kept_for_retry().size() == files.size(); }));
    EXPECT_EQ(handle->status().error_count, files.size());
    // Tried again while the disk stays full.
    const unsigned long refused = testsupport::full_disk::refused_writes();
    ASSERT_TRUE(wait_until([&] { return testsupport::full_disk::refused_writes() > refused + files.size(); }));
    EXPECT_TRUE(rows().empty());
  }
  EXPECT_TRUE(wait_until([&] {
    auto all = rows();
    return all.size() == files.size() && std::all_of(all.begin(), all.end(), [](const db::VaultFile& r) {
             return r.status == db::FileStatus::Indexed;
           });
  }));
  for (const char* word : {"albatrosses", "bitterns", "coots"}) EXPECT_EQ(hit_names(word).size(), 1u) << word;
  EXPECT_TRUE(handle->kept_for_retry().empty());
  EXPECT_EQ(handle->status().error_count, files.size());  // each reported once
  handle->request_stop();
  EXPECT_TRUE(wait_until([&] { return handle.use_count() == 1; }));
}

// A file is indexed against the database taken when it started: a switch of account part-way (here while
// the tool lookup for an audio file is still running) does not put its row into the other database.
TEST_F(IndexFileTest, AccountSwitchMidFileKeepsTheFileInItsDatabase) {
  const fs::path tools = dir / "tools";
  testsupport::write_file(tools / "which", "#!/bin/sh\n/usr/bin/touch '" + (tools / "started").string() +
                                               "'\nwhile " + testsupport::shell_awaits(tools / "release") +
                                               "; do /bin/sleep 0.01; done\nexit 1\n");
  ::chmod((tools / "which").c_str(), 0755);
  testsupport::ScopedEnv path{"PATH", tools.c_str()};
  auto other = db::Database::open(dir / "other.db", testsupport::db_options());
  ASSERT_TRUE(other);

  testsupport::write_file(vault() / "talk.mp3", "x");
  std::thread worker([&] { (void)handle->index_file(vault() / "talk.mp3"); });
  ASSERT_TRUE(wait_until([&] { return fs::exists(tools / "started"); }));
  handle->set_db(*other);
  testsupport::write_file(tools / "release", "");
  worker.join();

  auto r = row(vault() / "talk.mp3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, db::FileStatus::Error);
  auto in_other = (*other)->all_files_unfiltered();
  ASSERT_TRUE(in_other);
  EXPECT_TRUE(in_other->empty());
}

TEST_F(IndexFileTest, SignedOutWatchFolderKeepsItsOriginalsAndOneNote) {
  // Nobody signed in: the meta database is the one indexed into, and it names the watch folder.
  auto meta = db::Database::open(account::meta_db_path(), testsupport::db_options());
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_TRUE((*meta)->set_setting("active_user_id", ""));
  const fs::path folder = dir / "papers";
  ASSERT_TRUE((*meta)->set_watch_roots({folder}));
  auto signed_out = std::make_shared<IndexerHandle>(*meta, std::make_shared<const indexer::media::tools::Settings>(),
                                                    testsupport::embedder());

  write_pdf(folder / "paper.pdf", "A paper about otters");
  ASSERT_TRUE(signed_out->index_file(folder / "paper.pdf"));
  write_pdf(folder / "paper.pdf", "A paper about beavers");
  ASSERT_TRUE(signed_out->index_file(folder / "paper.pdf"));

  EXPECT_EQ(listing(folder), (std::set<fs::path>{"paper.pdf", "paper.md"}));
  EXPECT_NE(testsupport::read_file(folder / "paper.md").find("beavers"), std::string::npos);
  auto rows = (*meta)->all_files_unfiltered();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, util::path_to_text(folder / "paper.md"));
}

TEST_F(IndexFileTest, LinksLeadingOutOfTheRootsAreNeitherIndexedNorKept) {
  testsupport::write_file(dir / "private" / "diary.md", "dear diary quokka");
  testsupport::write_file(dir / "secret.md", "secret quokka");
  testsupport::write_file(vault() / "inner" / "own.md", "own words");
  fs::create_directory_symlink(dir / "private", vault() / "to-private");
  fs::create_symlink(dir / "secret.md", vault() / "secret.md");
  fs::create_directory_symlink(vault() / "inner", watch() / "to-inner");  // into another root: its own walk has it

  // Queued straight away, as a watcher or a command would.
  for (const fs::path& p : {vault() / "to-private" / "diary.md", vault() / "secret.md"}) {
    EXPECT_TRUE(handle->index_file(p)) << p;
    EXPECT_FALSE(row(p)) << p;
  }
  handle->enqueue_dir(vault() / "to-private");
  EXPECT_TRUE(handle->queued_paths().empty());
  handle->enqueue_dir(watch() / "to-inner");
  EXPECT_TRUE(handle->queued_paths().empty());
  EXPECT_TRUE(hit_names("quokka").empty());

  // Rows that got in before (an older build) go with the next prune; a real file stays.
  testsupport::write_file(vault() / "real.md", "real words");
  for (const fs::path& p : {vault() / "secret.md", vault() / "to-private" / "diary.md", vault() / "real.md"}) {
    db::VaultFile f;
    f.id = util::path_to_text(p.filename());
    f.path = util::path_to_text(p);
    f.name = f.id;
    f.status = db::FileStatus::Indexed;
    f.updated_at = 1;
    ASSERT_TRUE(db->upsert_file(f));
  }
  EXPECT_EQ(handle->prune_missing_files(), 2u);
  EXPECT_TRUE(row(vault() / "real.md"));
  EXPECT_FALSE(row(vault() / "secret.md"));
}

TEST_F(IndexFileTest, ANoteRewriteCutShortLeavesTheWholeOldNote) {
  const fs::path pdf = watch() / "minutes.pdf";
  write_pdf(pdf, "Minutes mention the greenhouse");
  ASSERT_TRUE(handle->index_file(pdf));
  const std::string before = testsupport::read_file(watch() / "minutes.md");

  // The rewrite runs out of room part-way (a file size limit stands for a crash or a full disk).
  write_pdf(pdf, "Minutes mention the orchard and the vineyard and the meadow");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = before.size() + 10;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = handle->index_file(pdf).ok();
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(testsupport::read_file(watch() / "minutes.md"), before);
  EXPECT_EQ(listing(watch()), (std::set<fs::path>{"minutes.pdf", "minutes.md"}));
}
