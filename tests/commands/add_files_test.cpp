/*
 * Runs the commands that copy files into the vault, from dropped paths or from the pickers, and
 * compares their answer with the vault's contents and the indexer's queue. An answer is "ok:" with
 * the number of files copied, or "err:" with a message. Copies land at the top level of the vault
 * under a free name, and those copies, not their sources, are queued for indexing. The last tests
 * cover temporary files of interrupted copies, which are removed once they are old enough when a
 * vault is opened, and file names that are not UTF-8.
 */
#include "account/home.h"
#include "commands/add_files.h"
#include "commands/command_call.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testsupport::AppFixture;
using testsupport::call;
using testsupport::quoted;
using testsupport::read_file;
using testsupport::write_file;

// A signed-out application with a vault folder set (adding needs no account).
class AddFilesTest : public ::testing::Test {
 protected:
  // Stores the setting without creating the folder, so tests that need an existing vault have to
  // make it or write into it first.
  AddFilesTest() {
    vault_ = fx.home() / "Vault";
    EXPECT_TRUE(fx.state().db()->set_setting("vault_root", vault_.string()).ok());
  }

  // Names in the vault's top level (hidden temporary files included, so leftovers show).
  std::set<std::string> vault_names() const {
    std::set<std::string> out;
    // With an error code, a vault that does not exist gives an empty set where the plain iterator
    // would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vault_, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // A set, so a path queued twice would count once here.
  std::set<std::string> queued_names() {
    std::set<std::string> out;
    for (const auto& p : fx.state().indexer->queued_paths()) {
      EXPECT_EQ(p.parent_path(), vault_) << "only copies in the vault are queued";
      out.insert(p.filename().string());
    }
    return out;
  }
  // Sends the paths as plain text. Names that are not UTF-8 need util::path_to_page_text instead,
  // so the test for them builds its own JSON.
  std::string add(const std::vector<fs::path>& paths) {
    util::Json list = util::Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return call(fx, "add_paths_to_vault", util::Json{{"paths", list}}.dump());
  }

  AppFixture fx;
  fs::path vault_;
};

TEST_F(AddFilesTest, NoVaultFolderFailsBeforeAnyPicker) {
  ASSERT_TRUE(fx.state().db()->set_setting("vault_root", "").ok());
  AppFixture fresh;
  const std::string err = "err:Choose a vault folder first (onboarding or Upload → Vault).";
  EXPECT_EQ(call(fresh, "add_paths_to_vault", R"({"paths":["/etc/hostname"]})"), err);
  EXPECT_EQ(call(fresh, "add_files_from_picker"), err);
  EXPECT_EQ(call(fresh, "add_folder_from_picker"), err);
  // No title was recorded, so the missing vault was noticed before a dialog opened.
  EXPECT_TRUE(fresh.dialogs->titles().empty());
}

TEST_F(AddFilesTest, DroppedFilesAreCopiedUnderFreeNamesAndQueued) {
  write_file(fx.home() / "a" / "notes.md", "first");
  write_file(fx.home() / "b" / "notes.md", "second");
  write_file(fx.home() / "b" / "tool.exe", "binary");
  write_file(fx.home() / "b" / "Main.java", "class Main {}");
  // Three of the five count: tool.exe is not an accepted type and missing.md does not exist, and
  // both are passed over without an error. The second notes.md becomes notes-1.md.
  EXPECT_EQ(add({fx.home() / "a" / "notes.md", fx.home() / "b" / "notes.md", fx.home() / "b" / "tool.exe",
                 fx.home() / "missing.md", fx.home() / "b" / "Main.java"}),
            "ok:3");
  EXPECT_EQ(vault_names(), (std::set<std::string>{"notes.md", "notes-1.md", "Main.java"}));
  EXPECT_EQ(read_file(vault_ / "notes.md"), "first");
  EXPECT_EQ(read_file(vault_ / "notes-1.md"), "second");
  EXPECT_EQ(queued_names(), vault_names());
  EXPECT_EQ(read_file(fx.home() / "a" / "notes.md"), "first") << "the source stays";

  // A file that already lies in the vault is copied again under a numbered name.
  EXPECT_EQ(add({vault_ / "notes.md"}), "ok:1");
  EXPECT_EQ(read_file(vault_ / "notes-2.md"), "first");
}

// The tree is flattened into the top of the vault, so sub/top.md collides with top.md and one of
// them becomes top-1.md. Which one depends on the order of the walk, so their contents are not
// compared.
TEST_F(AddFilesTest, FolderWalkCopiesIndexableFilesFromEveryDepthAndSkipsTheRest) {
  fs::path drop = fx.home() / "Drop";
  write_file(drop / "top.md", "1");
  write_file(drop / "sub" / "deep" / "report.pdf", "%PDF-1.4");
  write_file(drop / "sub" / "data.csv", "a,b");
  write_file(drop / "sub" / "top.md", "2");
  write_file(drop / ".git" / "HEAD.md", "x");
  write_file(drop / "node_modules" / "pkg" / "readme.md", "x");
  write_file(drop / "_originals" / "old.pdf", "x");
  write_file(drop / ".hidden.md", "x");
  write_file(drop / "video.mp4.part", "x");
  write_file(drop / "program.bin", "x");
  // Links: one out of the dropped folder (not followed), one back up into it (no loop), one dangling.
  write_file(fx.home() / "outside" / "secret.md", "secret");
  fs::create_directory_symlink(fx.home() / "outside", drop / "out-dir");
  fs::create_symlink(fx.home() / "outside" / "secret.md", drop / "out-file.md");
  fs::create_directory_symlink(drop, drop / "sub" / "loop");
  fs::create_symlink(drop / "nothing.md", drop / "dangling.md");
  // Points to a file inside the dropped folder, so it is copied, under the link's own name.
  fs::create_symlink(drop / "top.md", drop / "inside-link.md");

  // The five are the two top.md files, report.pdf, data.csv and inside-link.md. Hidden entries,
  // node_modules, _originals, the .part file and the .bin file add nothing.
  EXPECT_EQ(add({drop}), "ok:5");
  EXPECT_EQ(vault_names(), (std::set<std::string>{"top.md", "top-1.md", "report.pdf", "data.csv", "inside-link.md"}));
  EXPECT_EQ(queued_names(), vault_names());
  // Looks at contents as well, since a followed link could have brought the outside file in under
  // another name.
  for (const auto& name : vault_names()) EXPECT_NE(read_file(vault_ / name), "secret") << name;
}

// The copies go into the folder being walked. If the walk picked them up, n0-1.md would be copied
// to n0-1-1.md and the count would pass 6. The nested s.txt finds its name free at the top and
// keeps it.
TEST_F(AddFilesTest, DroppingTheVaultItselfEndsAndNeverCopiesItsOwnCopies) {
  for (int i = 0; i < 5; ++i) write_file(vault_ / ("n" + std::to_string(i) + ".md"), std::to_string(i));
  write_file(vault_ / "sub" / "s.txt", "s");
  EXPECT_EQ(add({vault_}), "ok:6");
  auto names = vault_names();
  EXPECT_EQ(names.size(), 5u + 1u + 6u);  // originals, the "sub" folder, one copy each
  EXPECT_EQ(read_file(vault_ / "s.txt"), "s");
  EXPECT_EQ(read_file(vault_ / "n0-1.md"), "0");
  EXPECT_FALSE(fs::exists(vault_ / "n0-1-1.md"));
}

TEST_F(AddFilesTest, TheApplicationsOwnFolderIsNeverCopied) {
  write_file(account::lirvex_home() / "models" / "card.md", "model card");
  write_file(fx.home() / "Mine" / "mine.md", "mine");
  // Naming a single file directly makes no difference: the location rules it out although .md is
  // an accepted type.
  EXPECT_EQ(add({account::lirvex_home() / "models", account::lirvex_home() / "models" / "card.md"}), "ok:0");
  // Dropping the whole home folder copies the user's files, none of the application's.
  EXPECT_EQ(add({fx.home()}), "ok:1");
  EXPECT_EQ(vault_names(), (std::set<std::string>{"mine.md"}));
}

// The files are taken in the order given. What was copied before the failure stays in the vault
// and in the queue, four.md is not tried, and the answer carries the error without the count of 2.
// vault_names() also lists hidden files, so a leftover temporary file would fail the comparison.
TEST_F(AddFilesTest, AFailedCopyStopsTheDropAndLeavesNothingHalfWritten) {
  write_file(fx.home() / "one.md", "1");
  write_file(fx.home() / "two.md", "2");
  write_file(fx.home() / "four.md", "4");
  // Reading this file fails part-way: the kernel refuses reads at offset 0 of a process's memory file.
  fs::create_symlink("/proc/self/mem", fx.home() / "three.md");
  EXPECT_EQ(add({fx.home() / "one.md", fx.home() / "two.md", fx.home() / "three.md", fx.home() / "four.md"}),
            "err:Could not copy three.md: Input/output error");
  EXPECT_EQ(vault_names(), (std::set<std::string>{"one.md", "two.md"}));
  EXPECT_EQ(queued_names(), (std::set<std::string>{"one.md", "two.md"}));
}

TEST_F(AddFilesTest, ExistingNamesAndLinksInTheVaultAreNeverOverwritten) {
  fs::create_directories(vault_);
  write_file(vault_ / "a.md", "mine");
  // A check that follows links would call this name free, and writing to it would then create
  // target.md outside the vault. The name has to count as taken, which moves the copy on to
  // a-2.md.
  fs::create_symlink(fx.home() / "target.md", vault_ / "a-1.md");  // dangling: still taken
  write_file(fx.home() / "src" / "a.md", "new");
  EXPECT_EQ(add({fx.home() / "src" / "a.md"}), "ok:1");
  EXPECT_EQ(read_file(vault_ / "a.md"), "mine");
  EXPECT_FALSE(fs::exists(fx.home() / "target.md"));
  EXPECT_EQ(read_file(vault_ / "a-2.md"), "new");
}

TEST_F(AddFilesTest, ConcurrentAddsNeverShareADestination) {
  // The threads call ingest_one directly and not through the command, so the folder is made up
  // front.
  fs::create_directories(vault_);
  const int per_thread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    fs::path src = fx.home() / ("src" + std::to_string(t)) / "same.md";
    write_file(src, "from " + std::to_string(t));
    // src is captured by value because it ends with this pass of the loop while the thread is
    // still running. The rest is captured by reference and outlives the join below.
    threads.emplace_back([&, src] {
      for (int i = 0; i < per_thread; ++i) {
        auto r = commands::ingest_one(vault_, src, *fx.state().indexer);
        EXPECT_TRUE(r.ok() && r.value() == 1u);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto names = vault_names();
  // 4 threads with 40 copies each must leave 160 names. The contents are counted as well, 40 for
  // each source, so a copy overwritten by another thread would show.
  EXPECT_EQ(names.size(), 4u * per_thread);
  std::map<std::string, int> contents;
  for (const auto& n : names) ++contents[read_file(vault_ / n)];
  for (int t = 0; t < 4; ++t) EXPECT_EQ(contents["from " + std::to_string(t)], per_thread);
}

// A dialog with no prepared answer counts as cancelled, which gives "ok:0" and not an error.
TEST_F(AddFilesTest, Pickers) {
  write_file(fx.home() / "p" / "a.md", "a");
  write_file(fx.home() / "p" / "b.java", "b");
  write_file(fx.home() / "p" / "c.xyz", "c");
  write_file(fx.home() / "folder" / "x" / "d.txt", "d");

  EXPECT_EQ(call(fx, "add_files_from_picker"), "ok:0");  // cancelled
  fx.dialogs->answer_files({fx.home() / "p" / "a.md", fx.home() / "p" / "b.java", fx.home() / "p" / "c.xyz"});
  // b.java is copied although the "Lirvex files" filter does not list java, and c.xyz is skipped
  // although "All files" lets the user choose it. The filter does not decide what is accepted.
  EXPECT_EQ(call(fx, "add_files_from_picker"), "ok:2");
  // The cancelled dialog was recorded too, so the second one is at index 1.
  ASSERT_EQ(fx.dialogs->titles().size(), 2u);
  EXPECT_EQ(fx.dialogs->titles()[1], "Add files to vault (select multiple)");
  const auto filters = fx.dialogs->filters()[1];
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].name, "Lirvex files");
  EXPECT_EQ(filters[0].extensions,
            (std::vector<std::string>{"pdf", "docx", "md", "txt", "csv", "json", "png", "jpg", "jpeg", "gif", "webp",
                                      "mp4", "mov", "webm", "mkv", "mp3", "wav", "m4a"}));
  EXPECT_EQ(filters[1].name, "All files");
  EXPECT_EQ(filters[1].extensions, std::vector<std::string>{"*"});

  EXPECT_EQ(call(fx, "add_folder_from_picker"), "ok:0");  // cancelled
  fx.dialogs->answer_folder(fx.home() / "folder");
  // The picked folder is walked like a dropped one, so x/d.txt arrives as d.txt.
  EXPECT_EQ(call(fx, "add_folder_from_picker"), "ok:1");
  EXPECT_EQ(fx.dialogs->titles().back(), "Add folder of files to vault");
  EXPECT_EQ(vault_names(), (std::set<std::string>{"a.md", "b.java", "d.txt"}));
}

TEST_F(AddFilesTest, VaultFolderIsCreatedWhenMissingOrReportsWhyNot) {
  write_file(fx.home() / "a.md", "a");
  EXPECT_EQ(add({fx.home() / "a.md"}), "ok:1");
  EXPECT_TRUE(fs::is_regular_file(vault_ / "a.md"));
  write_file(fx.home() / "blocker", "file");
  // A folder cannot be created below a regular file, so this vault path is bound to fail. vault_
  // still names the earlier folder.
  fx.cache_vault_root((fx.home() / "blocker" / "Vault").string());
  EXPECT_EQ(add({fx.home() / "a.md"}), "err:Not a directory");
}

}  // namespace

namespace {

// Sets a file's (or a link's own) modification time `age` into the past.
void age_by(const fs::path& p, std::chrono::seconds age) {
  // Index 0 is the access time and index 1 the modification time. Call this after the last write
  // to the file, since writing sets the time back to now.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What a copy cut short by a crash leaves, next to things that only look like it.
TEST_F(AddFilesTest, OpeningTheVaultRemovesOnlyStaleCopies) {
  using std::chrono::minutes;
  // One minute past the limit, so age alone does not spare these entries.
  const auto old = commands::kStaleCopyAge + minutes(1);
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    enum { file, folder, link } kind;
    bool removed;
  };
  // A name matches when ".lirvex-copy-" is followed by exactly six letters or digits and nothing
  // else. The misses have five, seven, a dash among them, something in front or an extension
  // behind. "Folder" and "Linked" are six letters long, so those two entries are kept for their
  // kind and not for their name.
  const std::vector<Entry> entries = {
      {".lirvex-copy-aB3xY9", old, Entry::file, true},
      {".lirvex-copy-000000", old, Entry::file, true},
      {".lirvex-copy-Fresh1", minutes(1), Entry::file, false},  // a copy that may still be running
      {".lirvex-copy-aB3xY", old, Entry::file, false},
      {".lirvex-copy-aB3xY90", old, Entry::file, false},
      {".lirvex-copy-aB3-Y9", old, Entry::file, false},
      {"x.lirvex-copy-aB3xY9", old, Entry::file, false},
      {".lirvex-copy-XXXXXX.md", old, Entry::file, false},
      {".lirvex-copy-Folder", old, Entry::folder, false},
      {".lirvex-copy-Linked", old, Entry::link, false},
  };
  const fs::path outside = fx.home() / "outside.md";
  write_file(outside, "keep");
  for (const auto& e : entries) {
    const fs::path p = vault_ / e.name;
    if (e.kind == Entry::file) write_file(p, "partial");
    if (e.kind == Entry::folder) fs::create_directories(p);
    if (e.kind == Entry::link) fs::create_symlink(outside, p);
    // Comes last because creating the entry stamps it with the current time.
    age_by(p, e.age);
  }
  write_file(vault_ / "sub" / ".lirvex-copy-Nested", "partial");  // copies are only made at the top
  // Old enough and correctly named, so its place in a subfolder is the one thing that keeps it.
  age_by(vault_ / "sub" / ".lirvex-copy-Nested", old);

  testing::internal::CaptureStderr();
  EXPECT_EQ(commands::remove_stale_copies(vault_), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vault] removed 2 unfinished copies\n");
  for (const auto& e : entries) {
    std::error_code ec;
    // symlink_status looks at the link itself; following it would report on outside.md instead.
    EXPECT_EQ(!fs::exists(fs::symlink_status(vault_ / e.name, ec)), e.removed) << e.name;
  }
  EXPECT_TRUE(fs::exists(vault_ / "sub" / ".lirvex-copy-Nested"));
  EXPECT_EQ(read_file(outside), "keep");
  // A vault folder that does not exist is no error and counts as nothing removed.
  EXPECT_EQ(commands::remove_stale_copies(fx.home() / "no-such-vault"), 0u);
}

// Choosing the vault folder and switching to an account's workspace both open the vault.
TEST_F(AddFilesTest, ChoosingOrSwitchingToTheVaultRemovesStaleCopies) {
  const fs::path stale = vault_ / ".lirvex-copy-aB3xY9";
  const auto old = commands::kStaleCopyAge + std::chrono::minutes(1);
  // Keeps the removal messages out of the test output; their text is checked in the test above.
  testing::internal::CaptureStderr();
  write_file(stale, "partial");
  age_by(stale, old);
  testsupport::sign_in(fx, "me");
  fx.dialogs->answer_folder(vault_);
  // Just the prefix is checked; what follows "ok:" does not matter here.
  EXPECT_EQ(call(fx, "pick_vault_folder").rfind("ok:", 0), 0u);
  EXPECT_FALSE(fs::exists(stale));

  // The same file is put back with an old time, so its second disappearance can be credited to
  // activate() alone.
  write_file(stale, "partial");
  age_by(stale, old);
  fx.activate("me");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(stale));
}

// A dropped file whose name is not UTF-8 reaches the command as its page text and is added with its bytes.
TEST_F(AddFilesTest, DroppedNamesThatAreNotUtf8ArriveIntact) {
  // The 0xE9 bytes are not valid UTF-8 where they stand. The space and the percent sign have to
  // survive the trip through the page text as well.
  const fs::path dropped = fx.home() / "in" / "r\xE9sum\xE9 100%.md";
  write_file(dropped, "# CV\n");
  // What the page would have had as plain text names no file.
  EXPECT_EQ(call(fx, "add_paths_to_vault", util::Json{{"paths", {util::path_to_text(dropped)}}}.dump()), "ok:0");
  const std::string page_text = util::path_to_page_text(dropped);
  EXPECT_EQ(call(fx, "add_paths_to_vault", util::Json{{"paths", {page_text}}}.dump()), "ok:1");
  const auto queued = fx.state().indexer->queued_paths();
  // A single entry also shows that the first call, which answered "ok:0", queued nothing.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(read_file(queued.front()), "# CV\n");
  EXPECT_EQ(read_file(dropped), "# CV\n") << "the original stays";
}

}  // namespace
