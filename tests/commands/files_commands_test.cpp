/*
 * Runs the file commands against a fixture's home folder and database, nearly always through the
 * dispatcher, and compares the answer text with what is left in the database and on disk. Rows are
 * put in directly and the vault root is a setting in the active database, so signing in, which
 * switches databases, has to come before the rows a signed-in command should see. Deletion gets
 * the closest look: which files go with a note, what happens when the disk refuses, and what the
 * cloud service is told. Where the service takes part, a local HTTP server records the requests.
 */
#include "commands/command_call.h"
#include "support/text_embedder.h"
#include "commands/files.h"
#include "indexer/notes/processed.h"
#include "support/refused_calls.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/syscall.h>

#include <cerrno>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testsupport::AppFixture;
using testsupport::call;
using testsupport::quoted;
using testsupport::read_file;
using testsupport::row;
using testsupport::ScopedEnv;
using testsupport::write_file;

// The active database holds a vault root and a row for a real file, so the empty list and the
// refusals come from the lack of a session and not from a lack of data. The opener and the file
// are checked afterwards to show that the refusals came before any effect.
TEST(FileCommands, SignedOutAnswers) {
  AppFixture fx;
  fs::path vault = fx.home() / "Vault";
  write_file(vault / "a.md", "a");
  ASSERT_TRUE(fx.state().db()->set_setting("vault_root", vault.string()).ok());
  ASSERT_TRUE(fx.state().db()->upsert_file(row("f1", vault / "a.md")).ok());
  EXPECT_EQ(call(fx, "list_files"), "ok:[]");
  EXPECT_EQ(call(fx, "reveal_vault_file", R"({"fileId":"f1"})"), "err:Sign in first");
  EXPECT_EQ(call(fx, "rename_vault_file", R"({"fileId":"f1","newName":"b"})"), "err:Sign in first");
  EXPECT_TRUE(fx.opener->calls().empty());
  EXPECT_TRUE(fs::exists(vault / "a.md"));
  const std::string status = call(fx, "get_indexer_status");
  // The count is 0 although f1's row is marked indexed. Signing in below activates the user's own
  // database, which has no rows, so the same text is expected again.
  EXPECT_EQ(status, R"(ok:{"idle":true,"queue_depth":0,"active_file":null,"indexed_count":0,"error_count":0})");
  testsupport::sign_in(fx, "user-1");
  EXPECT_EQ(call(fx, "get_indexer_status"), status);
}

TEST(FileCommands, ListRevealAndRename) {
  AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  fs::path vault = fx.home() / "Vault";
  write_file(vault / "a.md", "# a\n");
  auto db = fx.state().db();
  ASSERT_TRUE(db->set_setting("vault_root", vault.string()).ok());
  ASSERT_TRUE(db->upsert_file(row("f1", vault / "a.md")).ok());
  // Three kinds of row: f1 has its file, f2 lies in the vault without a file on disk, and f3 lies
  // outside the vault root.
  ASSERT_TRUE(db->upsert_file(row("f2", vault / "moved.md")).ok());
  ASSERT_TRUE(db->upsert_file(row("f3", fx.home() / "Elsewhere" / "x.md")).ok());

  std::string listed = call(fx, "list_files");
  EXPECT_NE(listed.find("\"id\":\"f1\""), std::string::npos);
  EXPECT_EQ(listed.find("\"id\":\"f3\""), std::string::npos) << "rows outside the indexed roots are not listed";

  EXPECT_EQ(call(fx, "reveal_vault_file", R"({"fileId":"nope"})"), "err:File not found");
  EXPECT_EQ(call(fx, "reveal_vault_file", R"({"fileId":"f2"})"), "err:This file is missing from the vault folder.");
  // Failing to reveal a file must not drop its row.
  EXPECT_TRUE(db->get_file("f2").value().has_value());
  // The row's path goes through a link, while the opener is expected to get the real path below
  // the vault. The comparison with a one-entry list also shows that the two failed calls before it
  // never reached the opener.
  fs::create_directory_symlink(vault, fx.home() / "vault-link");
  ASSERT_TRUE(db->upsert_file(row("f4", fx.home() / "vault-link" / "a.md")).ok());
  EXPECT_EQ(call(fx, "reveal_vault_file", R"({"fileId":"f4"})"), "ok:null");
  EXPECT_EQ(fx.opener->calls(), std::vector<std::string>{"reveal:" + (vault / "a.md").string()});
  // The opener's own message becomes the command's error unchanged.
  fx.opener->fail_with("no file manager");
  EXPECT_EQ(call(fx, "reveal_vault_file", R"({"fileId":"f1"})"), "err:no file manager");

  // The new name has no extension, so the old one is kept: "Better" becomes "Better.md".
  std::string renamed = call(fx, "rename_vault_file", R"({"fileId":"f1","newName":"Better"})");
  EXPECT_EQ(renamed.rfind("ok:{\"id\":\"f1\",", 0), 0u) << renamed;
  EXPECT_NE(renamed.find("\"name\":\"Better.md\""), std::string::npos) << renamed;
  EXPECT_EQ(call(fx, "rename_vault_file", R"({"fileId":"nope","newName":"x"})").rfind("err:", 0), 0u);
}

TEST(FileCommands, ReindexHandsRowsToTheIndexer) {
  AppFixture fx;
  fs::path vault = fx.home() / "Vault";
  auto db = fx.state().db();
  ASSERT_TRUE(db->set_setting("vault_root", vault.string()).ok());
  // All three rows start as indexed; the errors are set afterwards because storing a row also sets
  // its status.
  for (const char* id : {"e1", "e2", "ok"}) {
    write_file(vault / (std::string(id) + ".md"), std::string("# ") + id + "\n");
    ASSERT_TRUE(db->upsert_file(row(id, vault / (std::string(id) + ".md"))).ok());
  }
  ASSERT_TRUE(db->mark_file_error("e1", "broken").ok());
  ASSERT_TRUE(db->mark_file_error("e2", "broken").ok());
  // This row is in error too but lies outside the vault root. Of the three failed rows the command
  // therefore counts two.
  ASSERT_TRUE(db->upsert_file(row("outside", fx.home() / "Elsewhere" / "x.md")).ok());
  ASSERT_TRUE(db->mark_file_error("outside", "broken").ok());

  // Signed out as well: these work on whatever database is active.
  EXPECT_EQ(call(fx, "reindex_errors"), "ok:2");
  EXPECT_EQ(call(fx, "reindex_file", R"({"fileId":"nope"})"), "err:File not found");
  EXPECT_EQ(call(fx, "reindex_file", R"({"fileId":"ok"})"), "ok:null");
  // The queue also holds what the first command put there, so the path is searched for instead of
  // comparing the whole list.
  auto queued = fx.state().indexer->queued_paths();
  EXPECT_NE(std::find(queued.begin(), queued.end(), vault / "ok.md"), queued.end());
}

// A companion note with its archived original, another document's archived file sharing its stem, and the
// user's own file in the archive that no note names.
struct NoteFixture {
  fs::path vault, note, original, other_doc, users_own;
  // The note and the archived original come from the real conversion code, so the link between
  // them has the form that deletion reads. The other two archive files are written by hand and no
  // note refers to them.
  NoteFixture(const fs::path& home) {
    vault = home / "Vault";
    fs::path pdf = vault / "report.pdf";
    write_file(pdf, "%PDF-1.4 report");
    auto written = indexer::processed::write_processed_markdown(pdf, "Report text", false);
    // Fatal test assertions cannot be used in a constructor, so a failed setup throws and the test
    // framework reports it.
    if (!written.ok()) throw std::runtime_error(written.error());
    note = written.value();
    original = vault / "_originals" / "report.pdf";
    other_doc = vault / "_originals" / "report-2023.pdf";
    write_file(other_doc, "another document");
    users_own = vault / "_originals" / "plain.pdf";
    write_file(users_own, "no note names me");
  }
};

// The original to delete must be found through what the note says about it, not by comparing file
// names. Each archive file that stays has a name close enough for a match by stem to pick it.
TEST(FileCommands, DeleteRemovesOnlyTheNoteAndItsOwnOriginal) {
  AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  NoteFixture n(fx.home());
  // Without this check the later test that the original is gone would also pass if it had never
  // been archived.
  ASSERT_TRUE(fs::exists(n.original));
  auto db = fx.state().db();
  ASSERT_TRUE(db->set_setting("vault_root", n.vault.string()).ok());
  ASSERT_TRUE(db->upsert_file(row("note", n.note)).ok());
  write_file(n.vault / "plain.md", "# plain\n");
  ASSERT_TRUE(db->upsert_file(row("plain", n.vault / "plain.md")).ok());
  write_file(n.vault / "t.txt", "t");
  ASSERT_TRUE(db->upsert_file(row("txt", n.vault / "t.txt")).ok());

  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"note","keepCloud":false})"), "ok:null");
  EXPECT_FALSE(db->get_file("note").value().has_value());
  EXPECT_FALSE(fs::exists(n.note));
  EXPECT_FALSE(fs::exists(n.original));
  EXPECT_TRUE(fs::exists(n.other_doc));

  // A note whose own original is gone: another document's file that merely shares the stem stays.
  write_file(n.vault / "report.pdf", "%PDF-1.4 second report");
  // The first delete freed the name in the archive, so this original lands at the same path as
  // before. Moving it away leaves report-2023.pdf as the nearest name there, which is the tempting
  // wrong match.
  auto second = indexer::processed::write_processed_markdown(n.vault / "report.pdf", "More text", false);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(fs::exists(n.original));
  fs::rename(n.original, n.vault / "moved-away.pdf");
  ASSERT_TRUE(db->upsert_file(row("note-2", second.value())).ok());
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"note-2","keepCloud":false})"), "ok:null");
  EXPECT_FALSE(fs::exists(second.value()));
  EXPECT_TRUE(fs::exists(n.other_doc));

  // A plain note of the user's own, whose stem matches an archived file: only the note goes.
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"plain","keepCloud":false})"), "ok:null");
  EXPECT_FALSE(fs::exists(n.vault / "plain.md"));
  EXPECT_TRUE(fs::exists(n.users_own));

  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"txt","keepCloud":false})"), "ok:null");
  EXPECT_FALSE(fs::exists(n.vault / "t.txt"));
  // The row went with the call before, so this repeats a delete for an id that no longer exists:
  // it succeeds, and a second click does no harm.
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"txt","keepCloud":false})"), "ok:null") << "unknown id";
}

// A file that cannot be deleted (a read-only folder, a file system that refuses) keeps its row, and the
// answer says so instead of reporting a delete that did not happen.
TEST(FileCommands, ADeleteThatFailsSaysSoAndKeepsTheRow) {
  AppFixture fx;
  testsupport::sign_in(fx, "user-1");
  fs::path vault = fx.home() / "Vault";
  auto db = fx.state().db();
  ASSERT_TRUE(db->set_setting("vault_root", vault.string()).ok());
  write_file(vault / "t.txt", "keep me");
  ASSERT_TRUE(db->upsert_file(row("txt", vault / "t.txt")).ok());
  // Starts as a success, so the failure checked below can come only from the call inside the
  // lambda.
  util::Result<std::nullptr_t> answer = nullptr;
  // The command is called directly so that its work happens inside the lambda for which the
  // refusals are set up. Three system calls are covered because a delete may use any of them.
  // EACCES is the source of "Permission denied" in the message.
  ASSERT_TRUE(testsupport::run_with_refusals({{__NR_unlink, EACCES}, {__NR_unlinkat, EACCES}, {__NR_rmdir, EACCES}},
                                             [&] { answer = commands::delete_file(fx.app, "txt", false); }));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Could not delete t.txt (Permission denied); it is still in the vault.");
  EXPECT_TRUE(fs::exists(vault / "t.txt"));
  auto kept = db->get_file("txt");
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept.value().has_value());

  // Once it can go, it goes with its row; a file already gone takes only its row.
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"txt","keepCloud":false})"), "ok:null");
  EXPECT_FALSE(fs::exists(vault / "t.txt"));
  EXPECT_FALSE(db->get_file("txt").value().has_value());
  // No file was ever written for this row, which stands for one removed outside the application.
  ASSERT_TRUE(db->upsert_file(row("gone", vault / "gone.txt")).ok());
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"gone","keepCloud":false})"), "ok:null");
  EXPECT_FALSE(db->get_file("gone").value().has_value());
}

TEST(FileCommands, DeleteWithKeepCloudAsksTheServiceAndKeepsTheFiles) {
  // A fake service on 127.0.0.1 that records the deletion requests.
  httplib::Server service;
  // The handler runs on the server's side while the test goes on, so the list is guarded. The
  // checks at the end read it without the lock, which is sound because the server thread has been
  // joined by then.
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  service.Post("/api/desktop/sync/delete", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.emplace_back(req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body);
    res.status = 500;  // the answer is never looked at
  });
  // Binding comes before the thread starts, so the port the system picked is known when the
  // service address is set. Listening blocks, hence the thread of its own.
  int port = service.bind_to_any_port("127.0.0.1");
  std::thread server([&] { service.listen_after_bind(); });
  while (!service.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  AppFixture fx;
  {
    // The session store fixes its service address when it is made.
    ScopedEnv api("LIRVEX_API_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());
    // This refers to the state that is about to be replaced. The new state is built from its parts
    // before the assignment lets the old one go, so the reference must not be used after that.
    auto& s = fx.state();
    auto session = auth::supabase::SessionStore::create(s.meta_db, fx.credentials);
    fx.app.state = std::make_shared<commands::AppState>(s.meta_db, s.workspace, session, s.indexer, s.cloud,
                                                        s.device_id, s.media_tools, testsupport::db_options());
  }
  NoteFixture n(fx.home());
  // Fetches the database on each call, because signing in makes another one active, and that one
  // needs its own vault root. The note can be used again each time since these deletes leave the
  // files in place.
  auto add_rows = [&] {
    auto db = fx.state().db();
    ASSERT_TRUE(db->set_setting("vault_root", n.vault.string()).ok());
    ASSERT_TRUE(db->upsert_file(row("note-1", n.note)).ok());
  };

  // Signed out: no token, no request; the row goes, the files stay.
  add_rows();
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"note-1","keepCloud":true})"), "ok:null");
  EXPECT_FALSE(fx.state().db()->get_file("note-1").value().has_value());
  EXPECT_TRUE(fs::exists(n.note));
  EXPECT_TRUE(fs::exists(n.original));

  testsupport::sign_in(fx, "user-1");
  add_rows();
  // The fake service answers 500 and the command still succeeds: the local row does not depend on
  // the reply.
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"note-1","keepCloud":true})"), "ok:null");
  EXPECT_FALSE(fx.state().db()->get_file("note-1").value().has_value());
  EXPECT_TRUE(fs::exists(n.note));
  EXPECT_TRUE(fs::exists(n.original));
  service.stop();
  server.join();
  // One request in total, although two deletes ran while the service was up, proves that the
  // signed-out one sent nothing. The body carries the row's id as the document id.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0]), "Bearer token-user-1");
  EXPECT_EQ(std::get<1>(seen[0]), "application/json");
  EXPECT_EQ(std::get<2>(seen[0]), R"({"document_id":"note-1","keep_cloud":true})");

  // The service cannot be reached: the local deletion still happens.
  add_rows();
  // The server has been stopped, so nothing listens on that port any more.
  EXPECT_EQ(call(fx, "delete_file", R"({"fileId":"note-1","keepCloud":true})"), "ok:null");
  EXPECT_FALSE(fx.state().db()->get_file("note-1").value().has_value());
}

}  // namespace
