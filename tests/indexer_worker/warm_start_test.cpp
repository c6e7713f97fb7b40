// Starts over a watch folder whose pictures, audio and video already have their notes: the helper programs
// (counting fakes, or counting wrappers of the real ffmpeg) run again only for what changed.
#include "indexer/queue/worker.h"

#include "account/home.h"
#include "indexer_worker/account_vault.h"
#include "indexer/media/vlm.h"
#include "indexer/queue/chunker.h"
#include "support/media_machine.h"
#include "support/text_embedder.h"
#include "support/wait_until.h"
#include "util/path_text.h"
#include "util/process.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using indexer::worker::IndexerHandle;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Reads one word on every picture, so each picture costs exactly one run.
constexpr const char* kTesseract =
    "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\t"
    "left\\ttop\\twidth\\theight\\tconf\\ttext\\n"
    "5\\t1\\t1\\t1\\t1\\t1\\t2\\t2\\t20\\t10\\t96\\tPELICAN\\n'\n";

bool picture(const fs::path& out, const char* colour) {
  return testsupport::system_ffmpeg(
      {"-f", "lavfi", "-i", std::string("color=") + colour + ":s=64x48", "-frames:v", "1", out.native()});
}

class WarmStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::open_account_vault(vault(), watch(), db));
    m.link_system("ffmpeg");  // the frame sampler's own helpers are not what these tests count
  }
  void TearDown() override { stop_watching(); }

  fs::path vault() const { return m.home / "vault"; }
  fs::path watch() const { return m.home / "watch"; }

  // One start of the application's indexing: the account's database opened anew, a fresh worker, the walk
  // of the vault and the watch folder, and the wait until its queue is done.
  void start(const std::function<void(IndexerHandle&)>& before = {}) {
    auto opened = account::open_user_database("u1", testsupport::db_options());
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    auto handle = std::make_shared<IndexerHandle>(db, m.shared_tools(), testsupport::embedder());
    handle->enqueue_dir(vault());
    handle->enqueue_dir(watch());
    if (before) before(*handle);
    ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
    ASSERT_TRUE(testsupport::wait_until([&] { return handle->status().idle; }, std::chrono::minutes(5)));
    handle->request_stop();
    ASSERT_TRUE(testsupport::wait_until([&] { return handle.use_count() == 1; }));
  }
  // The application running: a worker, and the watcher on the watch folder with short ticks, its watches in
  // place once a probe file's change has been indexed.
  void run_with_watcher(std::shared_ptr<IndexerHandle>& handle) {
    handle = std::make_shared<IndexerHandle>(db, m.shared_tools(), testsupport::embedder());
    ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
    watcher::WatchTiming timing;
    timing.tick = std::chrono::milliseconds(30);
    timing.max_hold = std::chrono::milliseconds(300);
    watchers.start({watch()}, handle, timing);
    int round = 0;
    ASSERT_TRUE(testsupport::wait_until([&] {
      if (round++ % 20 == 0) write_file(watch() / "probe.md", "# Probe\n\nround " + std::to_string(round) + "\n");
      return row(watch() / "probe.md").has_value();
    }));
  }
  void stop_watching() {
    watchers.stop();
    EXPECT_EQ(watchers.running(), 0u);
  }
  std::optional<db::VaultFile> row(const fs::path& p) {
    auto r = db->get_file_by_path(util::path_to_text(p));
    return r ? *r : std::nullopt;
  }

  testsupport::MediaMachine m;
  db::DatabasePtr db;
  watcher::Watchers watchers;
};

}  // namespace

TEST_F(WarmStartTest, UnchangedPicturesRunNoHelperAtTheSecondStart) {
  m.counting_tool("tesseract", kTesseract);
  const char* colours[] = {"red", "green", "blue"};
  for (const char* c : colours) ASSERT_TRUE(picture(watch() / (std::string(c) + ".png"), c));
  ASSERT_TRUE(picture(vault() / "black.png", "black"));  // archived into "_originals", never walked again

  start();
  EXPECT_EQ(m.runs("tesseract"), 4u);
  const std::string note = read_file(watch() / "red.md");
  ASSERT_NE(note.find("Source file: `red.png`"), std::string::npos) << note;
  ASSERT_TRUE(row(watch() / "red.md"));
  const std::string id = row(watch() / "red.md")->id;

  start();
  EXPECT_EQ(m.runs("tesseract"), 4u);
  EXPECT_EQ(read_file(watch() / "red.md"), note);
  ASSERT_TRUE(row(watch() / "red.md"));
  EXPECT_EQ(row(watch() / "red.md")->id, id);
  EXPECT_EQ(row(watch() / "red.md")->status, db::FileStatus::Indexed);
  EXPECT_FALSE(row(watch() / "red.png"));
  EXPECT_FALSE(fs::exists(watch() / "red.png.md"));  // the note was not written a second time under a new name
}

// A note the user edited is theirs: never written over. Only a change of what it was made from brings a fresh
// extraction, written beside it under a name that says so; both are indexed.
TEST_F(WarmStartTest, AChangedOriginalIsExtractedAgainAndAnEditedNoteIsKept) {
  m.counting_tool("tesseract", kTesseract);
  auto touch = [](const fs::path& original) {
    fs::last_write_time(original, fs::last_write_time(original) + std::chrono::seconds(5));
  };
  auto edit = [](const fs::path& note) {
    std::string text = read_file(note);
    text.insert(text.find("## File"), "## By hand\n\nmine\n\n");
    write_file(note, text);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& original, const fs::path& note)> change;
    size_t runs_after;
    bool edited;  // the note keeps the user's text, and a changed original's extraction goes beside it
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 1, false},
      {"touched", [&](const fs::path& original, const fs::path&) { touch(original); }, 2, false},
      {"rewritten", [](const fs::path& original, const fs::path&) { ASSERT_TRUE(picture(original, "white")); }, 2,
       false},
      // Same bytes, same length, the modification time put back (as `cp -p` or `rsync -a` leave a file): only
      // the change time (and for the copy renamed over it, the inode) tells.
      {"restored-in-place",
       [](const fs::path& original, const fs::path&) {
         const auto time = fs::last_write_time(original);
         write_file(original, read_file(original));
         fs::last_write_time(original, time);
       },
       2, false},
      {"restored-by-rename",
       [](const fs::path& original, const fs::path&) {
         const fs::path copy = original.parent_path() / "copy.tmp";
         fs::copy_file(original, copy);
         fs::last_write_time(copy, fs::last_write_time(original));
         fs::rename(copy, original);
       },
       2, false},
      {"note-deleted", [](const fs::path&, const fs::path& note) { fs::remove(note); }, 2, false},
      {"note-edited", [&](const fs::path&, const fs::path& note) { edit(note); }, 1, true},
      {"note-edited-same-size",
       [](const fs::path&, const fs::path& note) {
         std::string text = read_file(note);
         text[text.size() - 2] = 'Q';
         write_file(note, text);
       },
       1, true},
      {"note-edited-original-touched",
       [&](const fs::path& original, const fs::path& note) {
         edit(note);
         touch(original);
       },
       2, true},
  };
  for (const auto& c : cases) ASSERT_TRUE(picture(watch() / (std::string(c.name) + ".png"), "gray"));
  start();
  std::map<std::string, std::string> edited;
  for (const auto& c : cases) {
    const fs::path original = watch() / (std::string(c.name) + ".png");
    const fs::path note = watch() / (std::string(c.name) + ".md");
    ASSERT_TRUE(fs::exists(note)) << c.name;
    c.change(original, note);
    if (c.edited) edited[c.name] = read_file(note);
  }
  start();
  for (const auto& c : cases) {
    const fs::path original = watch() / (std::string(c.name) + ".png");
    const fs::path note = watch() / (std::string(c.name) + ".md");
    const fs::path fresh = watch() / (std::string(c.name) + " (new extraction).md");
    EXPECT_EQ(m.runs("tesseract", original.string()), c.runs_after) << c.name;
    EXPECT_NE(read_file(note).find("Source file: `" + std::string(c.name) + ".png`"), std::string::npos) << c.name;
    ASSERT_TRUE(row(note)) << c.name;
    EXPECT_EQ(row(note)->status, db::FileStatus::Indexed) << c.name;
    if (c.edited) {
      EXPECT_EQ(read_file(note), edited[c.name]) << c.name;
    } else {
      EXPECT_EQ(read_file(note).find("mine"), std::string::npos) << c.name;
    }
    const bool fresh_expected = c.edited && c.runs_after == 2;
    EXPECT_EQ(fs::exists(fresh), fresh_expected) << c.name;
    if (fresh_expected) {
      EXPECT_NE(read_file(fresh).find("Source file: `" + std::string(c.name) + ".png`"), std::string::npos);
      EXPECT_EQ(read_file(fresh).find("mine"), std::string::npos);
      ASSERT_TRUE(row(fresh));
      EXPECT_EQ(row(fresh)->status, db::FileStatus::Indexed);
    }
  }
  EXPECT_EQ(db->keyword_search("mine", 10)->size(), 2u);  // both edited notes, as the user left them
  // Once made again, each note is current for the next start; the fresh one is what a later change rewrites.
  start();
  for (const auto& c : cases)
    EXPECT_EQ(m.runs("tesseract", (watch() / (std::string(c.name) + ".png")).string()), c.runs_after) << c.name;
  const fs::path both = watch() / "note-edited-original-touched.png";
  touch(both);
  start();
  EXPECT_EQ(m.runs("tesseract", both.string()), 3u);
  EXPECT_EQ(read_file(watch() / "note-edited-original-touched.md"), edited["note-edited-original-touched"]);
  EXPECT_FALSE(fs::exists(watch() / "note-edited-original-touched (new extraction)-1.md"));
}

// The user's own Markdown is searchable whole; a note the application wrote loses its figures, but not a line
// the user added to it; rows chunked under an older rule are chunked again once, without any helper.
TEST_F(WarmStartTest, OwnFilesAreIndexedWholeAndNotesKeepWhatTheUserAdded) {
  m.counting_tool("tesseract", kTesseract);
  ASSERT_TRUE(picture(watch() / "red.png", "red"));
  write_file(watch() / "trip.md",
             "# Trip\n\nWe leave on Friday.\n\n## Files to bring\n\nPassport copies\n\n| Item | Count |\n"
             "| --- | --- |\n| sunscreen | 2 |\n\nBrightness 80% suits the ereader\n");
  auto names = [&](const std::string& word) {
    std::set<std::string> out;
    auto hits = db->keyword_search(word, 10);
    EXPECT_TRUE(hits) << hits.error();
    if (hits)
      for (const auto& h : *hits) out.insert(h.file_name);
    return out;
  };
  start();
  ASSERT_EQ(m.runs("tesseract"), 1u);
  const std::set<std::string> trip{"trip.md"};
  for (const char* word : {"Friday", "Passport", "sunscreen", "ereader"}) EXPECT_EQ(names(word), trip) << word;
  const std::string note = read_file(watch() / "red.md");
  ASSERT_NE(note.find("## Extract notes\n\n- Engine"), std::string::npos) << note;
  EXPECT_TRUE(names("Engine").empty());

  write_file(watch() / "red.md", note + "- Ask the framer about the quetzal print\n");
  start();
  EXPECT_EQ(names("quetzal"), std::set<std::string>{"red.md"});
  EXPECT_TRUE(names("Engine").empty());

  // As rows indexed by the older rule stand: their stamps without the rule, and chunks cut by it.
  ASSERT_TRUE(db->store_chunk_embeddings(row(watch() / "trip.md")->id, {"# Trip\n\nWe leave on zebrafish."},
                                         {std::nullopt}));
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2((account::user_dir("u1") / "lirvex.db").c_str(), &c, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    const std::string sql = std::string("UPDATE files SET indexed_stamp = replace(indexed_stamp, ':") +
                            indexer::chunker::kRuleVersion + "', '')";
    EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(c), 2);
    sqlite3_close(c);
  }
  start();
  EXPECT_TRUE(names("zebrafish").empty());
  EXPECT_EQ(names("sunscreen"), trip);
  EXPECT_EQ(names("quetzal"), std::set<std::string>{"red.md"});
  EXPECT_EQ(m.runs("tesseract"), 1u);
}

TEST_F(WarmStartTest, AHelperThatBecameReadyRemakesTheNote) {
  const fs::path original = watch() / "scan.png";
  ASSERT_TRUE(picture(original, "white"));
  start();
  ASSERT_NE(read_file(watch() / "scan.md").find("Not extracted. Install **Text in images**"), std::string::npos)
      << read_file(watch() / "scan.md");

  m.counting_tool("tesseract", kTesseract);
  start();
  EXPECT_EQ(m.runs("tesseract"), 1u);
  EXPECT_EQ(read_file(watch() / "scan.md").find("Not extracted."), std::string::npos);
  start();
  EXPECT_EQ(m.runs("tesseract"), 1u);

  // A helper that goes away again leaves the richer note standing.
  fs::remove(m.bin() / "tesseract");
  start();
  EXPECT_EQ(read_file(watch() / "scan.md").find("Not extracted."), std::string::npos);
}

TEST_F(WarmStartTest, ThePictureModelInstalledLaterRemakesTheNote) {
  m.counting_tool("tesseract", kTesseract);
  ASSERT_TRUE(picture(watch() / "street.png", "navy"));
  start();
  ASSERT_NE(read_file(watch() / "street.md").find("## Visual understanding\n\nNot installed."), std::string::npos)
      << read_file(watch() / "street.md");

  const fs::path described = m.home / "described.txt";
  testsupport::make_program(indexer::media::vlm::venv_python(),
                            "#!/bin/sh\necho run >> '" + described.string() +
                                "'\necho '{\"caption\":\"A quiet street at dusk\",\"objects\":[{\"label\":\"lamp\","
                                "\"box\":[1,2,3,4]}]}'\n");
  write_file(m.home / ".lirvex/models/florence2/.ready", "ok\n");
  start();
  EXPECT_EQ(m.runs("tesseract"), 2u);
  EXPECT_NE(read_file(watch() / "street.md").find("A quiet street at dusk"), std::string::npos);
  start();
  EXPECT_EQ(m.runs("tesseract"), 2u);
  EXPECT_EQ(read_file(described).size(), std::string("run\n").size());
}

// Asked for, a note is made again from its original, in a watch folder as in the vault's "_originals".
// Re-embedding everything (as after a model change) takes the notes as they are, edits included.
TEST_F(WarmStartTest, ReindexOfANoteExtractsItsOriginalAgainReEmbeddingDoesNot) {
  m.counting_tool("tesseract", kTesseract);
  const fs::path watched = watch() / "board.png";
  const fs::path archived = vault() / "sign.png";
  ASSERT_TRUE(picture(watched, "yellow"));
  ASSERT_TRUE(picture(archived, "purple"));
  start();
  ASSERT_EQ(m.runs("tesseract"), 2u);
  ASSERT_TRUE(fs::exists(vault() / "_originals" / "sign.png"));

  start([&](IndexerHandle& handle) {
    for (const fs::path& note : {watch() / "board.md", vault() / "sign.md"}) {
      auto r = row(note);
      ASSERT_TRUE(r) << note;
      ASSERT_TRUE(handle.reindex_by_id(r->id)) << note;
    }
  });
  EXPECT_EQ(m.runs("tesseract", watched.string()), 2u);
  EXPECT_EQ(m.runs("tesseract", "sign.png"), 2u);

  for (const fs::path& note : {watch() / "board.md", vault() / "sign.md"})
    write_file(note, read_file(note) + "\n## By hand\n\nmarginalia\n");
  start([&](IndexerHandle& handle) { ASSERT_TRUE(handle.reindex_all()); });
  EXPECT_EQ(m.runs("tesseract", "sign.png"), 2u);
  EXPECT_EQ(m.runs("tesseract", watched.string()), 2u);
  for (const fs::path& note : {watch() / "board.md", vault() / "sign.md"})
    EXPECT_NE(read_file(note).find("marginalia"), std::string::npos) << note;
  EXPECT_EQ(db->keyword_search("marginalia", 10)->size(), 2u);  // both notes, with their edits

  // Asked for again, an edited note is still kept: the fresh extraction goes beside it, and both are indexed.
  start([&](IndexerHandle& handle) {
    for (const fs::path& note : {watch() / "board.md", vault() / "sign.md"}) {
      auto r = row(note);
      ASSERT_TRUE(r) << note;
      ASSERT_TRUE(handle.reindex_by_id(r->id)) << note;
    }
  });
  EXPECT_EQ(m.runs("tesseract", "sign.png"), 3u);
  EXPECT_EQ(m.runs("tesseract", watched.string()), 3u);
  for (const fs::path& note : {watch() / "board.md", vault() / "sign.md"})
    EXPECT_NE(read_file(note).find("marginalia"), std::string::npos) << note;
  for (const fs::path& fresh : {watch() / "board (new extraction).md", vault() / "sign (new extraction).md"}) {
    ASSERT_TRUE(fs::exists(fresh)) << fresh;
    EXPECT_EQ(read_file(fresh).find("marginalia"), std::string::npos) << fresh;
    ASSERT_TRUE(row(fresh)) << fresh;
    EXPECT_EQ(row(fresh)->status, db::FileStatus::Indexed) << fresh;
  }
  EXPECT_EQ(db->keyword_search("marginalia", 10)->size(), 2u);
  EXPECT_EQ(db->keyword_search("PELICAN", 10)->size(), 4u);
}

TEST_F(WarmStartTest, UnchangedVideoRunsNoHelperAtTheSecondStart) {
  const fs::path clip = watch() / "harbour.mp4";
  ASSERT_TRUE(testsupport::system_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=5:duration=3", "-f",
                                          "lavfi", "-i", "sine=frequency=440:duration=3", "-shortest", "-pix_fmt",
                                          "yuv420p", clip.native()}));
  m.counting_tool("ffmpeg", "exec /usr/bin/ffmpeg \"$@\"\n");
  m.counting_tool("whisper-cli",
                  "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                  "echo 'the ferry leaves the harbour at noon every day of the week' > \"$out.txt\"\n");
  m.counting_tool("tesseract", kTesseract);
  write_file(m.model(), std::string(1'000'001, 'm'));

  start();
  ASSERT_EQ(m.runs("whisper-cli"), 1u);
  const size_t ffmpeg_runs = m.runs("ffmpeg");
  const size_t tesseract_runs = m.runs("tesseract");
  EXPECT_GT(ffmpeg_runs, 0u);
  EXPECT_GT(tesseract_runs, 0u);
  const std::string note = read_file(watch() / "harbour.md");
  ASSERT_NE(note.find("the ferry leaves the harbour at noon"), std::string::npos) << note;

  start();
  EXPECT_EQ(m.runs("whisper-cli"), 1u);
  EXPECT_EQ(m.runs("ffmpeg"), ffmpeg_runs);
  EXPECT_EQ(m.runs("tesseract"), tesseract_runs);
  EXPECT_EQ(read_file(watch() / "harbour.md"), note);

  // Without the video tools the current note still stands: the file is not marked as waiting for them.
  fs::remove(m.model());
  start();
  EXPECT_FALSE(row(clip));
  ASSERT_TRUE(row(watch() / "harbour.md"));
  EXPECT_EQ(row(watch() / "harbour.md")->status, db::FileStatus::Indexed);
}

TEST_F(WarmStartTest, AudioWaitingForTheVideoToolsIsTranscribedOnceTheyAreThere) {
  const fs::path audio = watch() / "memo.wav";
  ASSERT_TRUE(testsupport::system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", audio.native()}));
  m.counting_tool("whisper-cli",
                  "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                  "echo 'call the harbour master about the mooring fees' > \"$out.txt\"\n");
  start();
  ASSERT_TRUE(row(audio));
  EXPECT_EQ(row(audio)->error_message, "Install Video & audio in Features to transcribe this file, then use Reindex errors on the Upload screen.");

  write_file(m.model(), std::string(1'000'001, 'm'));
  start();
  EXPECT_EQ(m.runs("whisper-cli"), 1u);
  EXPECT_NE(read_file(watch() / "memo.md").find("mooring fees"), std::string::npos);
  EXPECT_FALSE(row(audio));
  start();
  EXPECT_EQ(m.runs("whisper-cli"), 1u);
}

// While the application runs, the watcher queues a touched original (real inotify): it is extracted again,
// and the note that this writes does not set off a further extraction.
TEST_F(WarmStartTest, WatchedOriginalTouchedWhileRunningIsExtractedOnce) {
  m.counting_tool("tesseract", kTesseract);
  const fs::path original = watch() / "chart.png";
  ASSERT_TRUE(picture(original, "orange"));
  start();
  ASSERT_EQ(m.runs("tesseract"), 1u);

  std::shared_ptr<IndexerHandle> handle;
  ASSERT_NO_FATAL_FAILURE(run_with_watcher(handle));

  fs::last_write_time(original, fs::last_write_time(original) + std::chrono::seconds(5));
  EXPECT_TRUE(testsupport::wait_until([&] { return m.runs("tesseract") == 2u; }));
  write_file(watch() / "after.md", "# After\n\nlast change\n");
  EXPECT_TRUE(testsupport::wait_until([&] { return row(watch() / "after.md").has_value() && handle->status().idle; }));
  EXPECT_EQ(m.runs("tesseract"), 2u);

  stop_watching();
  handle->request_stop();
  EXPECT_TRUE(testsupport::wait_until([&] { return handle.use_count() == 1; }));
}

namespace {

// The chunk ids of every file, by path: ids are never reused, so a file indexed again shows new ones.
std::map<std::string, std::vector<int64_t>> chunk_ids() {
  std::map<std::string, std::vector<int64_t>> ids;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2((account::user_dir("u1") / "lirvex.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return ids;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT f.path, c.id FROM chunks c JOIN files f ON f.id = c.file_id ORDER BY c.id", -1, &st,
                     nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW)
    ids[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))].push_back(sqlite3_column_int64(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(c);
  return ids;
}

}  // namespace

// A start over text files that did not change re-chunks and re-embeds none of them; a change of content,
// of the modification time, or a copy that puts the old length and time back, is indexed again.
TEST_F(WarmStartTest, UnchangedTextFilesAreNotIndexedAgain) {
  for (int i = 0; i < 4; ++i) {
    write_file(vault() / ("v" + std::to_string(i) + ".md"), "# Vault " + std::to_string(i) + "\n\nkeeper of the light\n");
    write_file(watch() / ("w" + std::to_string(i) + ".txt"), "watched lantern number " + std::to_string(i) + "\n");
  }
  start();
  const auto first = chunk_ids();
  ASSERT_EQ(first.size(), 8u);

  write_file(vault() / "v0.md", "# Vault 0\n\nkeeper of the dark\n");
  fs::last_write_time(watch() / "w0.txt", fs::last_write_time(watch() / "w0.txt") + std::chrono::seconds(3));
  {
    const fs::path restored = vault() / "v1.md";
    const auto time = fs::last_write_time(restored);
    write_file(restored, "# Vault 1\n\nkeeper of the LIGHT\n");  // same length
    fs::last_write_time(restored, time);
  }
  start();
  const auto second = chunk_ids();
  ASSERT_EQ(second.size(), 8u);
  const std::set<std::string> changed = {util::path_to_text(vault() / "v0.md"), util::path_to_text(vault() / "v1.md"),
                                         util::path_to_text(watch() / "w0.txt")};
  for (const auto& [path, ids] : first) {
    ASSERT_TRUE(second.count(path)) << path;
    if (changed.count(path)) {
      EXPECT_NE(second.at(path), ids) << path;
    } else {
      EXPECT_EQ(second.at(path), ids) << path;
    }
  }
  EXPECT_EQ(db->keyword_search("dark", 10)->size(), 1u);

  // Asked for, a file is indexed again even though nothing changed.
  start([&](IndexerHandle& handle) { ASSERT_TRUE(handle.reindex_by_id(row(vault() / "v2.md")->id)); });
  EXPECT_NE(chunk_ids().at(util::path_to_text(vault() / "v2.md")), second.at(util::path_to_text(vault() / "v2.md")));
  EXPECT_EQ(chunk_ids().at(util::path_to_text(vault() / "v3.md")), second.at(util::path_to_text(vault() / "v3.md")));
}

namespace {

struct FileState {
  bool exists = false;
  uintmax_t size = 0;
  fs::file_time_type written;
  bool operator==(const FileState&) const = default;
};

FileState file_state(const fs::path& p) {
  std::error_code ec;
  FileState s;
  s.size = fs::file_size(p, ec);
  if (ec) return {};
  s.exists = true;
  s.written = fs::last_write_time(p, ec);
  return s;
}

}  // namespace

// A start with nothing changed since the last one writes nothing: not the database (its data version and
// its file stay as they were), not the shared copy of the vectors, and no helper runs.
TEST_F(WarmStartTest, AStartWithNothingChangedWritesNothing) {
  m.counting_tool("tesseract", kTesseract);
  ASSERT_TRUE(picture(watch() / "red.png", "red"));
  ASSERT_TRUE(picture(vault() / "black.png", "black"));
  write_file(vault() / "plain.md", "# Plain\n\nkeeper of the light\n");
  write_file(watch() / "kept.txt", "watched lantern\n");
  auto start_with_search_copy = [&] {
    start([&](IndexerHandle&) { db->load_search_copy_in_background(); });
    db->wait_for_search_copy();
    ASSERT_TRUE(db->semantic_search("lantern", 5));
  };
  start_with_search_copy();
  db.reset();  // the last connection folds its log into the file
  const fs::path file = account::user_dir("u1") / "lirvex.db";
  const auto vectors = fs::path(file.native() + "-vectors");
  ASSERT_TRUE(file_state(vectors).exists);
  const FileState before_db = file_state(file), before_vectors = file_state(vectors);
  const size_t runs = m.runs("tesseract");

  sqlite3* watching = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &watching), SQLITE_OK);
  auto data_version = [&] {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(watching, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  const int64_t version = data_version();
  start_with_search_copy();
  EXPECT_EQ(data_version(), version) << "the start wrote to the database";
  EXPECT_EQ(file_state(file), before_db);
  EXPECT_EQ(file_state(fs::path(file.native() + "-wal")).size, 0u);
  EXPECT_EQ(file_state(vectors), before_vectors) << "the start wrote the copy of the vectors";
  EXPECT_EQ(m.runs("tesseract"), runs);
  sqlite3_close(watching);
}

// A hung tesseract costs one time limit per picture, and the note made meanwhile is made again at the next start.
TEST_F(WarmStartTest, AHungHelperCostsOneTimeLimitAndItsNoteIsMadeAgain) {
  m.counting_tool("tesseract", "sleep 30\n");
  m.tools.time_limits[indexer::media::tools::Helper::tesseract] = std::chrono::milliseconds(500);
  ASSERT_TRUE(picture(watch() / "scan.png", "white"));
  start();
  EXPECT_EQ(m.runs("tesseract"), 1u);
  EXPECT_NE(read_file(watch() / "scan.md").find("Not extracted: tesseract timed out"), std::string::npos)
      << read_file(watch() / "scan.md");

  m.counting_tool("tesseract", kTesseract);
  start();
  EXPECT_EQ(m.runs("tesseract"), 2u);
  EXPECT_NE(read_file(watch() / "scan.md").find("PELICAN"), std::string::npos) << read_file(watch() / "scan.md");
  EXPECT_FALSE(fs::exists(watch() / "scan (new extraction).md"));
  start();
  EXPECT_EQ(m.runs("tesseract"), 2u);
}

// A tesseract that hangs on a video's first still ends that video's reading of on-screen text: one time limit,
// not one per still, and the note says the stills were not read.
TEST_F(WarmStartTest, AHungTesseractCostsAVideoOneTimeLimit) {
  const fs::path clip = watch() / "quay.mp4";
  ASSERT_TRUE(testsupport::system_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=5:duration=7", "-f",
                                          "lavfi", "-i", "sine=frequency=440:duration=7", "-shortest", "-pix_fmt",
                                          "yuv420p", clip.native()}));
  m.counting_tool("whisper-cli",
                  "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                  "echo 'the quay opens to visitors on sunday mornings only' > \"$out.txt\"\n");
  m.counting_tool("tesseract", "sleep 30\n");
  m.tools.time_limits[indexer::media::tools::Helper::tesseract] = std::chrono::milliseconds(500);
  write_file(m.model(), std::string(1'000'001, 'm'));

  start();
  const std::string note = read_file(watch() / "quay.md");
  ASSERT_NE(note.find("sunday mornings"), std::string::npos) << note;
  size_t scenes = 0;
  for (size_t at = note.find("### Scene "); at != std::string::npos; at = note.find("### Scene ", at + 1)) ++scenes;
  ASSERT_GE(scenes, 2u) << note;
  EXPECT_EQ(m.runs("tesseract"), 1u) << note;
  EXPECT_EQ(note.find("No on-screen text detected"), std::string::npos) << note;
  size_t unread = 0;
  for (size_t at = note.find("On-screen text not read: tesseract timed out"); at != std::string::npos;
       at = note.find("On-screen text not read: tesseract timed out", at + 1))
    ++unread;
  EXPECT_EQ(unread, scenes) << note;
}

// A damaged clip or picture is an error row that the next start leaves alone (no helper runs) until the file
// changes, or the user asks for the errors again.
TEST_F(WarmStartTest, ADamagedFileIsNotExtractedAgainUntilItChanges) {
  m.counting_tool("ffmpeg", "exec /usr/bin/ffmpeg \"$@\"\n");
  m.counting_tool("ffprobe", "exec /usr/bin/ffprobe \"$@\"\n");
  m.counting_tool("whisper-cli", "exit 1\n");
  m.counting_tool("tesseract", kTesseract);
  write_file(m.model(), std::string(1'000'001, 'm'));
  const fs::path clip = watch() / "broken.mp4";
  const fs::path still = watch() / "broken.png";
  write_file(clip, std::string(4096, '\x7f'));
  write_file(still, "\x89PNG\r\n\x1a\n" + std::string(512, '\x01'));
  auto helper_runs = [&](const fs::path& file) {
    size_t n = 0;
    for (const char* helper : {"ffmpeg", "ffprobe", "whisper-cli", "tesseract"}) n += m.runs(helper, file.string());
    return n;
  };

  start();
  ASSERT_TRUE(row(clip));
  EXPECT_EQ(row(clip)->status, db::FileStatus::Error);
  const size_t clip_runs = helper_runs(clip);
  EXPECT_GT(clip_runs, 0u);
  ASSERT_TRUE(row(still));
  EXPECT_EQ(row(still)->status, db::FileStatus::Error);
  const size_t still_runs = helper_runs(still);

  start();
  EXPECT_EQ(helper_runs(clip), clip_runs);
  EXPECT_EQ(helper_runs(still), still_runs);
  ASSERT_TRUE(row(clip));
  EXPECT_EQ(row(clip)->status, db::FileStatus::Error);

  // Changed, the file is tried again; asked for, every error is.
  write_file(clip, std::string(4097, '\x7f'));
  start();
  EXPECT_EQ(helper_runs(clip), 2 * clip_runs);
  EXPECT_EQ(helper_runs(still), still_runs);
  start([](IndexerHandle& handle) { ASSERT_TRUE(handle.reindex_errors()); });
  EXPECT_EQ(helper_runs(clip), 3 * clip_runs);
  EXPECT_EQ(helper_runs(still), 2 * still_runs);
  ASSERT_TRUE(row(still));
  EXPECT_EQ(row(still)->status, db::FileStatus::Error);
}

// Finding a helper on the search path takes `which`: asked once per start, not once per file.
TEST_F(WarmStartTest, HelpersAreLookedUpOncePerStart) {
  const fs::path which_runs = m.home / "runs-which.txt";
  fs::rename(m.path_dir / "which", m.path_dir / "which-real");
  testsupport::make_program(m.path_dir / "which", "#!/bin/sh\necho \"$*\" >> '" + which_runs.string() + "'\nexec '" +
                                                      (m.path_dir / "which-real").string() + "' \"$@\"\n");
  testsupport::make_program(m.path_dir / "tesseract",
                            std::string("#!/bin/sh\ncase \"$1\" in --version) echo t; exit 0;; esac\n") + kTesseract);
  for (const char* c : {"red", "green", "blue", "black", "white", "navy"})
    ASSERT_TRUE(picture(watch() / (std::string(c) + ".png"), c));
  auto asked = [&] {
    std::ifstream in(which_runs);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "tesseract";
    return n;
  };
  start();
  const size_t first = asked();
  EXPECT_GE(first, 1u);
  EXPECT_LE(first, 2u);
  EXPECT_NE(read_file(watch() / "navy.md").find("PELICAN"), std::string::npos);
  start();
  EXPECT_LE(asked() - first, 1u);
}

// Originals renamed, moved or deleted while the application was closed: at the next start their notes follow
// them or go, without a helper run; a note the user edited stays as it is.
TEST_F(WarmStartTest, NotesFollowOriginalsChangedWhileClosed) {
  m.counting_tool("tesseract", kTesseract);
  for (const char* name : {"renamed", "moved", "deleted", "edited-deleted", "edited-renamed"})
    ASSERT_TRUE(picture(watch() / (std::string(name) + ".png"), "gray"));
  fs::create_directories(watch() / "album");
  ASSERT_TRUE(picture(watch() / "album" / "inside.png", "olive"));
  start();
  ASSERT_EQ(m.runs("tesseract"), 6u);
  for (const char* name : {"edited-deleted", "edited-renamed"}) {
    const fs::path note = watch() / (std::string(name) + ".md");
    std::string text = read_file(note);
    text.insert(text.find("## File"), "## By hand\n\nmine\n\n");
    write_file(note, text);
  }
  fs::rename(watch() / "renamed.png", watch() / "emerald.png");
  fs::create_directories(watch() / "sub");
  fs::rename(watch() / "moved.png", watch() / "sub" / "moved.png");
  fs::remove(watch() / "deleted.png");
  fs::remove(watch() / "edited-deleted.png");
  fs::rename(watch() / "edited-renamed.png", watch() / "edited-new.png");
  fs::rename(watch() / "album", watch() / "trip");

  start();
  EXPECT_EQ(m.runs("tesseract"), 7u);  // only the original whose note the user had edited
  EXPECT_FALSE(fs::exists(watch() / "renamed.md"));
  const std::string emerald = read_file(watch() / "emerald.md");
  EXPECT_NE(emerald.find("Source file: `emerald.png`"), std::string::npos) << emerald;
  EXPECT_NE(emerald.find("- Name: `emerald.png`"), std::string::npos) << emerald;
  EXPECT_EQ(emerald.find("renamed"), std::string::npos) << emerald;
  EXPECT_FALSE(fs::exists(watch() / "moved.md"));
  EXPECT_NE(read_file(watch() / "sub" / "moved.md").find("Source file: `moved.png`"), std::string::npos);
  EXPECT_FALSE(fs::exists(watch() / "deleted.md"));
  EXPECT_NE(read_file(watch() / "edited-deleted.md").find("mine"), std::string::npos);
  EXPECT_NE(read_file(watch() / "edited-renamed.md").find("mine"), std::string::npos);
  EXPECT_NE(read_file(watch() / "edited-new.md").find("Source file: `edited-new.png`"), std::string::npos);
  EXPECT_NE(read_file(watch() / "trip" / "inside.md").find("Source file: `inside.png`"), std::string::npos);
  for (const fs::path& gone : {watch() / "renamed.md", watch() / "moved.md", watch() / "deleted.md",
                               watch() / "album" / "inside.md"})
    EXPECT_FALSE(row(gone)) << gone;
  for (const fs::path& note : {watch() / "emerald.md", watch() / "sub" / "moved.md", watch() / "edited-deleted.md",
                               watch() / "edited-renamed.md", watch() / "edited-new.md", watch() / "trip" / "inside.md"}) {
    ASSERT_TRUE(row(note)) << note;
    EXPECT_EQ(row(note)->status, db::FileStatus::Indexed) << note;
  }
  EXPECT_EQ(db->keyword_search("PELICAN", 20)->size(), 6u);
  std::set<std::string> originals;
  const auto records = db->all_note_sources();
  ASSERT_TRUE(records);
  for (const auto& record : *records) originals.insert(record.original_path);
  EXPECT_EQ(originals, (std::set<std::string>{util::path_to_text(watch() / "edited-new.png"),
                                              util::path_to_text(watch() / "emerald.png"),
                                              util::path_to_text(watch() / "sub" / "moved.png"),
                                              util::path_to_text(watch() / "trip" / "inside.png")}));
  start();
  EXPECT_EQ(m.runs("tesseract"), 7u);
}

// The same while the application runs: the watcher reports the old name gone, and the note follows the new one.
TEST_F(WarmStartTest, NotesFollowOriginalsChangedWhileRunning) {
  m.counting_tool("tesseract", kTesseract);
  ASSERT_TRUE(picture(watch() / "first.png", "teal"));
  ASSERT_TRUE(picture(watch() / "second.png", "maroon"));
  start();
  ASSERT_EQ(m.runs("tesseract"), 2u);

  std::shared_ptr<IndexerHandle> handle;
  ASSERT_NO_FATAL_FAILURE(run_with_watcher(handle));

  fs::rename(watch() / "first.png", watch() / "ruby.png");
  fs::remove(watch() / "second.png");
  EXPECT_TRUE(testsupport::wait_until([&] {
    return fs::exists(watch() / "ruby.md") && !fs::exists(watch() / "first.md") &&
           !fs::exists(watch() / "second.md") && row(watch() / "ruby.md").has_value() &&
           !row(watch() / "first.md") && !row(watch() / "second.md") && handle->status().idle;
  }));
  EXPECT_NE(read_file(watch() / "ruby.md").find("Source file: `ruby.png`"), std::string::npos);
  EXPECT_EQ(m.runs("tesseract"), 2u);
  EXPECT_EQ(db->keyword_search("PELICAN", 10)->size(), 1u);

  stop_watching();
  handle->request_stop();
  EXPECT_TRUE(testsupport::wait_until([&] { return handle.use_count() == 1; }));
}

// Moves while the application runs run no helper: a renamed picture, a renamed folder of pictures, a folder
// holding a note the user edited (kept as it is, with no fresh extraction beside it), a picture moved into
// another folder.
TEST_F(WarmStartTest, MovesWhileRunningRunNoHelper) {
  m.counting_tool("tesseract", kTesseract);
  ASSERT_TRUE(picture(watch() / "first.png", "teal"));
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directories(watch() / "album");
    ASSERT_TRUE(picture(watch() / "album" / (std::string(name) + ".png"), "olive"));
  }
  fs::create_directories(watch() / "kept");
  ASSERT_TRUE(picture(watch() / "kept" / "mine.png", "navy"));
  ASSERT_TRUE(picture(watch() / "loose.png", "lime"));
  start();
  ASSERT_EQ(m.runs("tesseract"), 6u);
  std::string edited = read_file(watch() / "kept" / "mine.md");
  edited.insert(edited.find("## File"), "## By hand\n\nwords of my own\n\n");
  write_file(watch() / "kept" / "mine.md", edited);
  start();

  std::shared_ptr<IndexerHandle> handle;
  ASSERT_NO_FATAL_FAILURE(run_with_watcher(handle));

  fs::rename(watch() / "first.png", watch() / "ruby.png");
  fs::rename(watch() / "album", watch() / "trip");
  fs::rename(watch() / "kept", watch() / "still-mine");
  fs::rename(watch() / "loose.png", watch() / "trip" / "loose.png");
  const std::vector<fs::path> notes = {watch() / "ruby.md", watch() / "trip" / "a.md", watch() / "trip" / "b.md",
                                       watch() / "trip" / "c.md", watch() / "trip" / "loose.md",
                                       watch() / "still-mine" / "mine.md"};
  const std::vector<fs::path> gone = {watch() / "first.md", watch() / "album" / "a.md", watch() / "kept" / "mine.md",
                                      watch() / "loose.md"};
  EXPECT_TRUE(testsupport::wait_until([&] {
    for (const fs::path& note : notes)
      if (!row(note)) return false;
    for (const fs::path& note : gone)
      if (row(note) || fs::exists(note)) return false;
    return handle->status().idle;
  }));
  write_file(watch() / "after.md", "# After\n\nlast change\n");
  EXPECT_TRUE(testsupport::wait_until([&] { return row(watch() / "after.md").has_value() && handle->status().idle; }));
  EXPECT_EQ(m.runs("tesseract"), 6u);
  EXPECT_EQ(read_file(watch() / "still-mine" / "mine.md"), edited);
  EXPECT_FALSE(fs::exists(watch() / "still-mine" / "mine (new extraction).md"));
  EXPECT_NE(read_file(watch() / "ruby.md").find("Source file: `ruby.png`"), std::string::npos);
  EXPECT_EQ(db->keyword_search("PELICAN", 20)->size(), 6u);
  EXPECT_EQ(db->keyword_search("words of my own", 20)->size(), 1u);

  // The records followed: a start after the moves runs no helper either.
  stop_watching();
  handle->request_stop();
  EXPECT_TRUE(testsupport::wait_until([&] { return handle.use_count() == 1; }));
  start();
  EXPECT_EQ(m.runs("tesseract"), 6u);
  EXPECT_FALSE(fs::exists(watch() / "still-mine" / "mine (new extraction).md"));
}

// A watch folder that is not there at a start (a drive not plugged in) loses neither its notes nor their
// records: once it is back, nothing is extracted again.
TEST_F(WarmStartTest, AWatchFolderMissingAtAStartKeepsItsRecords) {
  m.counting_tool("tesseract", kTesseract);
  ASSERT_TRUE(picture(watch() / "harbour.png", "blue"));
  start();
  ASSERT_EQ(m.runs("tesseract"), 1u);
  const fs::path away = m.home / "unplugged";
  fs::rename(watch(), away);
  start();
  fs::rename(away, watch());
  start();
  EXPECT_EQ(m.runs("tesseract"), 1u);
  EXPECT_NE(read_file(watch() / "harbour.md").find("PELICAN"), std::string::npos);
  ASSERT_TRUE(row(watch() / "harbour.md"));
  EXPECT_EQ(row(watch() / "harbour.md")->status, db::FileStatus::Indexed);
}
