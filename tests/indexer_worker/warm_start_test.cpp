// Starts over a watch folder whose pictures, audio and video already have their notes: the helper programs
// (counting fakes, or counting wrappers of the real ffmpeg) run again only for what changed.
#include "indexer/worker.h"

#include "account/home.h"
#include "indexer_worker/account_vault.h"
#include "indexer/media/vlm.h"
#include "support/media_machine.h"
#include "support/text_embedder.h"
#include "support/wait_until.h"
#include "util/path_text.h"
#include "util/process.h"
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <chrono>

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
    auto opened = account::open_user_database("u1");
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

TEST_F(WarmStartTest, AChangedOriginalOrNoteIsExtractedAgain) {
  m.counting_tool("tesseract", kTesseract);
  struct Case {
    const char* name;
    std::function<void(const fs::path& original, const fs::path& note)> change;
    size_t runs_after;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 1},
      {"touched",
       [](const fs::path& original, const fs::path&) {
         fs::last_write_time(original, fs::last_write_time(original) + std::chrono::seconds(5));
       },
       2},
      {"rewritten", [](const fs::path& original, const fs::path&) { ASSERT_TRUE(picture(original, "white")); }, 2},
      {"note-deleted", [](const fs::path&, const fs::path& note) { fs::remove(note); }, 2},
      {"note-edited", [](const fs::path&, const fs::path& note) { write_file(note, read_file(note) + "mine\n"); }, 2},
      {"note-edited-same-size",
       [](const fs::path&, const fs::path& note) {
         std::string text = read_file(note);
         text[text.size() - 2] = text[text.size() - 2] == 'x' ? 'y' : 'x';
         write_file(note, text);
       },
       2},
  };
  for (const auto& c : cases) ASSERT_TRUE(picture(watch() / (std::string(c.name) + ".png"), "gray"));
  start();
  for (const auto& c : cases) {
    const fs::path original = watch() / (std::string(c.name) + ".png");
    const fs::path note = watch() / (std::string(c.name) + ".md");
    ASSERT_TRUE(fs::exists(note)) << c.name;
    c.change(original, note);
  }
  start();
  for (const auto& c : cases) {
    const fs::path original = watch() / (std::string(c.name) + ".png");
    const fs::path note = watch() / (std::string(c.name) + ".md");
    EXPECT_EQ(m.runs("tesseract", original.string()), c.runs_after) << c.name;
    EXPECT_NE(read_file(note).find("Source file: `" + std::string(c.name) + ".png`"), std::string::npos) << c.name;
    EXPECT_EQ(read_file(note).find("mine"), std::string::npos) << c.name;
    ASSERT_TRUE(row(note)) << c.name;
    EXPECT_EQ(row(note)->status, db::FileStatus::Indexed) << c.name;
  }
  // Once made again, each note is current for the next start.
  start();
  for (const auto& c : cases)
    EXPECT_EQ(m.runs("tesseract", (watch() / (std::string(c.name) + ".png")).string()), c.runs_after) << c.name;
}

TEST_F(WarmStartTest, AHelperThatBecameReadyRemakesTheNote) {
  const fs::path original = watch() / "scan.png";
  ASSERT_TRUE(picture(original, "white"));
  start();
  ASSERT_NE(read_file(watch() / "scan.md").find("Not extracted. Install **Image & scan OCR**"), std::string::npos)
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
  // Without records the watched note would be made again at this start anyway; they are what is tested.
  start([&](IndexerHandle& handle) { ASSERT_TRUE(handle.reindex_all()); });
  EXPECT_EQ(m.runs("tesseract", "sign.png"), 2u);
  EXPECT_NE(read_file(vault() / "sign.md").find("marginalia"), std::string::npos);
  EXPECT_EQ(db->keyword_search("marginalia", 10)->size(), 1u);  // the vault note, with its edit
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
  EXPECT_EQ(row(audio)->error_message, "Install Video & audio in Features to transcribe this file, then reindex.");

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

  auto handle = std::make_shared<IndexerHandle>(db, m.shared_tools(), testsupport::embedder());
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  watcher::WatchTiming timing;
  timing.tick = std::chrono::milliseconds(30);
  timing.max_hold = std::chrono::milliseconds(300);
  watchers.start({watch()}, handle, timing);
  // The watches are in place once a probe file's change has been indexed.
  int round = 0;
  ASSERT_TRUE(testsupport::wait_until([&] {
    if (round++ % 20 == 0) write_file(watch() / "probe.md", "# Probe\n\nround " + std::to_string(round) + "\n");
    return row(watch() / "probe.md").has_value();
  }));

  fs::last_write_time(original, fs::last_write_time(original) + std::chrono::seconds(5));
  EXPECT_TRUE(testsupport::wait_until([&] { return m.runs("tesseract") == 2u; }));
  write_file(watch() / "after.md", "# After\n\nlast change\n");
  EXPECT_TRUE(testsupport::wait_until([&] { return row(watch() / "after.md").has_value() && handle->status().idle; }));
  EXPECT_EQ(m.runs("tesseract"), 2u);

  stop_watching();
  handle->request_stop();
  EXPECT_TRUE(testsupport::wait_until([&] { return handle.use_count() == 1; }));
}
