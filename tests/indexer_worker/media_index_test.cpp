// Images, audio and video through the indexer: real tesseract and ffmpeg, a fake whisper-cli and a fake
// picture-model pack.
#include "indexer/queue/worker.h"

#include "account/home.h"
#include "indexer_worker/account_vault.h"
#include "indexer/media/tools.h"
#include "indexer/media/vlm.h"
#include "indexer/notes/processed.h"
#include "support/media_machine.h"
#include "support/text_embedder.h"
#include "support/wait_until.h"
#include "util/path_text.h"
#include "util/process.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using indexer::worker::IndexerHandle;
using testsupport::make_program;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class MediaIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.link_system("ffmpeg");
    m.link_system("tesseract");
    // A fatal failure inside the helper ends `SetUp` here, so the handle is not built on a
    // database that was never opened.
    ASSERT_NO_FATAL_FAILURE(testsupport::open_account_vault(vault(), watch(), db));
    handle = std::make_shared<IndexerHandle>(db, m.shared_tools(), testsupport::embedder());
  }
  void video_tools(const std::string& whisper_body) {
    make_program(m.bin() / "whisper-cli", whisper_body);
    write_file(m.model(), std::string(1'000'001, 'm'));
  }
  fs::path vault() const { return m.home / "vault"; }
  fs::path watch() const { return m.home / "watch"; }
  // A failed query and a path without a row both come back as nullopt, so a test that asserts on
  // the result stops in either case.
  std::optional<db::VaultFile> row(const fs::path& p) {
    auto r = db->get_file_by_path(util::path_to_text(p));
    return r ? *r : std::nullopt;
  }
  // A failed search counts as 0 hits, so a test that expects 1 fails on it too. The limit of 10
  // caps the result, which is ample for the single notes searched for here.
  size_t hits(const std::string& word) {
    auto h = db->keyword_search(word, 10);
    return h ? h->size() : 0;
  }

  // Members are destroyed in reverse order: the handle and the database pointer are let go before
  // the machine whose folders they use.
  testsupport::MediaMachine m;
  db::DatabasePtr db;
  std::shared_ptr<IndexerHandle> handle;
};

// Writes "$HOME/said" as the transcript.
constexpr const char* kWhisper =
    "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n[ -n \"$out\" ] || exit 0\ncat \"$HOME/said\" > \"$out.txt\"\n";

}  // namespace

TEST_F(MediaIndexTest, ImageInAWatchFolderBecomesItsDocument) {
  // A picture-model pack that answers.
  make_program(indexer::media::vlm::venv_python(),
               "#!/bin/sh\necho '{\"caption\":\"A sign with large lettering\",\"objects\":[{\"label\":\"sign\",\"box\":[1,2,3,4]}]}'\n");
  write_file(m.home / ".lirvex/models/florence2/.ready", "ok\n");
  const fs::path img = watch() / "receipt.png";
  // The two adjacent literals join into one filter argument, and the inner single quotes keep the
  // space inside the drawn text. Large black letters on plain white give tesseract an easy read.
  ASSERT_TRUE(testsupport::system_ffmpeg({"-f", "lavfi", "-i", "color=white:s=900x240", "-vf",
                      "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:text='PELICAN "
                      "HARBOUR':fontsize=72:fontcolor=black:x=30:y=80",
                      "-frames:v", "1", img.native()}));
  auto st = handle->index_file(img);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(fs::exists(img));  // watch folders keep their originals
  const fs::path note = watch() / "receipt.md";
  const std::string text = read_file(note);
  // 900 × 240 is 216,000 pixels, or 0.216 megapixels, which the note rounds to 0.22.
  EXPECT_NE(text.find("- Pixels: 900\u00d7240 (0.22 megapixels)"), std::string::npos) << text;
  EXPECT_NE(text.find("## Visual appearance"), std::string::npos);
  EXPECT_NE(text.find("A sign with large lettering"), std::string::npos);
  // The recognised text has to fill its fenced block alone, so stray characters from the text
  // recognition fail the test as well.
  EXPECT_NE(text.find("```\nPELICAN HARBOUR\n```"), std::string::npos) << text;
  ASSERT_TRUE(row(note));
  EXPECT_EQ(row(note)->status, db::FileStatus::Indexed);
  EXPECT_EQ(hits("PELICAN"), 1u);
}

TEST_F(MediaIndexTest, AudioTranscriptKeepsItsCaptionsWithTheArchivedOriginal) {
  // This script walks its arguments, takes the one after `-of` as the output base and copies
  // `$HOME/said` to that base plus `.txt`. Called without `-of`, it exits with 0 and writes
  // nothing.
  video_tools(kWhisper);
  write_file(m.home / "said", "the ferry leaves at noon");
  const fs::path audio = vault() / "memo.mp3";
  // The sound is a one-second tone with no speech in it; the words of the transcript come from
  // `said` alone.
  ASSERT_TRUE(testsupport::system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", audio.native()}));
  const std::string captions = "the ferry to the lighthouse island leaves every day at noon sharp";
  // The captions share the stem `memo` with the audio and must be in place before `index_file`
  // runs.
  write_file(vault() / "memo.captions.txt", captions);

  auto st = handle->index_file(audio);
  ASSERT_TRUE(st) << st.error();
  const fs::path note = vault() / "memo.md";
  // Five spoken words against twelve caption words: the captions stand in for the speech.
  EXPECT_NE(read_file(note).find("- Caption words: 12\n\n" + captions), std::string::npos) << read_file(note);
  // "lighthouse" occurs in the captions but not in the spoken text, so a hit shows that the
  // captions reached the index.
  EXPECT_EQ(hits("lighthouse"), 1u);
  EXPECT_FALSE(fs::exists(vault() / "memo.captions.txt"));
  EXPECT_EQ(read_file(vault() / "_originals" / "memo.captions.txt"), captions);

  // Re-extraction from the archive still has the captions.
  std::string stale = read_file(note);
  // Acts as a user's edit of the note. The captions must be in the text at this point, since
  // `replace` throws `std::out_of_range` when `find` returns npos.
  stale.replace(stale.find(captions), captions.size(), "gone");
  write_file(note, stale);
  auto r = row(note);
  ASSERT_TRUE(r);
  // The id is that of the note's row. By now the captions are gone from beside the audio, so the
  // new extraction has to take them from `_originals`.
  ASSERT_TRUE(handle->reindex_by_id(r->id));
  // The edited note is kept; the fresh extraction beside it has the captions.
  EXPECT_EQ(read_file(note), stale);
  const fs::path fresh = vault() / "memo (new extraction).md";
  EXPECT_NE(read_file(fresh).find(captions), std::string::npos) << read_file(fresh);
  EXPECT_EQ(read_file(vault() / "_originals" / "memo.captions.txt"), captions);
}

TEST_F(MediaIndexTest, HungHelperTimesOutAndTheWorkerGoesOn) {
  // `--help` exits at once with success, so a mere check of the tool does not hang; every other
  // call sleeps for 60 seconds, far beyond the limit of 2 set below.
  video_tools("#!/bin/sh\n[ \"$1\" = --help ] && exit 0\nsleep 60\n");
  // The real ffmpeg that prepares the audio keeps its own limit; only whisper-cli hangs.
  m.tools.time_limits[indexer::media::tools::Helper::whisper] = std::chrono::seconds(2);
  // Built again after the limit is set, because the handle from `SetUp` was given its settings
  // before that.
  handle = std::make_shared<IndexerHandle>(db, m.shared_tools(), testsupport::embedder());
  const fs::path audio = vault() / "stuck.wav";
  ASSERT_TRUE(testsupport::system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", audio.native()}));
  write_file(vault() / "after.md", "# After\n\nabout cormorants\n");

  // The hanging file goes in first, so `after.md` can only be indexed if the worker survives the
  // timeout.
  handle->enqueue_path(audio);
  handle->enqueue_path(vault() / "after.md");
  ASSERT_TRUE(IndexerHandle::spawn_worker(handle));
  // Each poll judges one status snapshot. Both files must be accounted for, here as one error plus
  // one indexed, and the sum also ends the wait if the outcomes differ, leaving the checks below
  // to say how.
  EXPECT_TRUE(testsupport::wait_until([&] {
    auto s = handle->status();
    return s.idle && s.indexed_count + s.error_count == 2;
  }));
  auto stuck = row(audio);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->status, db::FileStatus::Error);
  EXPECT_EQ(stuck->error_message, "whisper-cli timed out after 2 seconds");
  EXPECT_EQ(hits("cormorants"), 1u);
  handle->request_stop();
  // The worker shares ownership of the handle. A count of 1 means that only the fixture's pointer
  // is left, so teardown does not run while the worker still holds the handle.
  EXPECT_TRUE(testsupport::wait_until([&] { return handle.use_count() == 1; }));
}

// A picture whose name holds line breaks: its note's header stays whole and names it, so indexing it again after a
// touch rewrites that note instead of adding one more.
TEST_F(MediaIndexTest, ANameWithLineBreaksKeepsOneNote) {
  // ffmpeg writes to a plain name and the rename adds the line breaks, so the odd name never
  // passes through its arguments.
  const fs::path made = watch() / "made.png";
  ASSERT_TRUE(testsupport::system_ffmpeg({"-f", "lavfi", "-i", "color=white:s=64x64", "-frames:v", "1", made.native()}));
  // The middle line imitates a header line of a note. Written out raw, it could make the note name
  // `other.png` as its source.
  const fs::path img = watch() / "shot\nSource file: `other.png`\n.png";
  fs::rename(made, img);
  for (int touch = 0; touch < 3; ++touch) {
    // The three rounds set the time to now, 10 and 20 seconds ahead, so each pass meets a file
    // with a new modification time.
    fs::last_write_time(img, fs::file_time_type::clock::now() + std::chrono::seconds(10 * touch));
    auto st = handle->index_file(img);
    ASSERT_TRUE(st) << st.error();
  }
  std::vector<fs::path> notes;
  for (const auto& e : fs::directory_iterator(watch()))
    if (e.path().extension() == ".md") notes.push_back(e.path());
  // Has to be an ASSERT, because `notes[0]` below is out of bounds when the list is empty.
  ASSERT_EQ(notes.size(), 1u);
  auto header = indexer::processed::read_note_header(notes[0]);
  ASSERT_TRUE(header) << read_file(notes[0]);
  // The header reader gives back the true name with its real line breaks, although the note's text
  // holds the escaped form checked below.
  EXPECT_EQ(header->source_name, util::path_to_text(img.filename()));
  EXPECT_EQ(header->kind, "image");
  const std::string text = read_file(notes[0]);
  // Each line break appears as the four characters `\x0A`, which keeps the whole name on one line
  // of the note.
  EXPECT_NE(text.find("- Name: `shot\\x0ASource file: `other.png`\\x0A.png`\n"), std::string::npos) << text;
}
