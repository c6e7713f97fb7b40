// The download: yt-dlp's arguments and outcomes through a fake yt-dlp, the file picked and placed, fragments and
// work folders cleaned up.
#include "imports/import_fakes.h"
#include "imports/youtube.h"
#include "imports/youtube_cases.h"
#include "imports/youtube_download.h"
#include "indexer/notes/processed.h"
#include "support/child_spawn.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>

namespace fs = std::filesystem;
namespace yt = imports::youtube;
using namespace youtube_cases;
using testsupport::read_file;
using testsupport::write_file;

// Checks how downloaded files are named, picked and cleaned up, then runs whole imports with a
// fake yt-dlp whose scenario decides what it leaves behind. The fake site serves the watch page
// and captions, and the machine supplies the tools and records the arguments they were given. When
// a usable video arrives it lands in the vault with its captions beside it; otherwise the import
// falls back to a captions note. The last tests cover work folders left in the temporary
// directory, where a lock marks a download still running.
TEST(YoutubeFiles, UniquePathsPickingAndFragmentCleanup) {
  testsupport::TempDir dir;
  EXPECT_EQ(yt::unique_path(dir.path(), "T [x].mp4"), dir / "T [x].mp4");
  write_file(dir / "T [x].mp4", "1");
  // The first copy is numbered 2, before the extension, and the count goes on until a name is
  // free.
  EXPECT_EQ(yt::unique_path(dir.path(), "T [x].mp4"), dir / "T [x]-2.mp4");
  write_file(dir / "T [x]-2.mp4", "2");
  EXPECT_EQ(yt::unique_path(dir.path(), "T [x].mp4"), dir / "T [x]-3.mp4");

  testsupport::TempDir work;
  write_file(work / "video.webm", "w");
  write_file(work / "video.mp4", "m");
  write_file(work / "video.f137.mp4", "f");
  write_file(work / "other.mp4", "o");
  // The merged mp4 wins over the webm of the same stem. A name with a format mark such as ".f137"
  // is one stream of an unmerged download and is never picked, even when nothing better is there,
  // as the next line shows.
  EXPECT_EQ(yt::pick_merged_file(yt::list_download_files(work.path()), "video"), work / "video.mp4");
  EXPECT_EQ(yt::pick_merged_file({work / "video.f137.mp4", work / "other.mp4"}, "video"), std::nullopt);

  testsupport::TempDir vault;
  write_file(vault / "Talk [x1y2z3].f137.mp4", "fragment");
  write_file(vault / "Talk [x1y2z3].mp4", "video");
  write_file(vault / "Other [zzzzzz].f140.m4a", "other video's fragment");
  write_file(vault / "sub" / "Talk [x1y2z3].f140.m4a", "in a subfolder");
  // A file goes only if its name has both this video's id in brackets and a format mark, so
  // another video's fragment and the finished file stay.
  yt::cleanup_ytdlp_fragments(vault.path(), "x1y2z3", vault / "Talk [x1y2z3].mp4");
  EXPECT_EQ(names_in(vault.path()), (std::vector<std::string>{"Other [zzzzzz].f140.m4a", "Talk [x1y2z3].mp4", "sub"}));
  // The file being returned survives even when it reads as a fragment.
  write_file(vault / "Keep [x1y2z3].f22.mp4", "kept");
  yt::cleanup_ytdlp_fragments(vault.path(), "x1y2z3", vault / "Keep [x1y2z3].f22.mp4");
  EXPECT_TRUE(fs::exists(vault / "Keep [x1y2z3].f22.mp4"));
}

TEST(YoutubeImport, DownloadScenariosThroughFakeYtDlp) {
  struct Case {
    const char* scenario;
    std::string kept;  // content of the video in the vault; empty: captions document instead
  };
  const Case cases[] = {{"merged", "mp4"}, {"fragments", "merged"}, {"other", "o"},
                       {"unindexable", ""}, {"nothing", ""}, {"fail", ""}};
  for (const Case& c : cases) {
    testsupport::VideoMachine machine(c.scenario);
    testsupport::FakeVideoSite site;
    // The title looks like a yt-dlp output field. Had it been put into the output template, yt-dlp
    // would replace it with the id; the file name checked below shows it came through literally.
    site.page(kId, testsupport::watch_page("%(id)s talk", "[{\"baseUrl\":\"" + site.base() + "/api/timedtext\"}]"));
    site.captions("/api/timedtext", kXml);
    testsupport::TempDir vault;
    // A fragment of the same video from an earlier run, put in the vault beforehand; a successful
    // download has to remove it.
    write_file(vault / (std::string("old [") + kId + "].f137.mp4"), "leftover fragment");
    auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
    ASSERT_TRUE(r.ok()) << c.scenario << ": " << r.error();

    const auto args = lines_of(read_file(machine.args()));
    // Eight fixed arguments, the template, the address and --ffmpeg-location make eleven. This
    // must hold before the fixed positions below are read.
    ASSERT_GE(args.size(), 11u) << c.scenario;
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
              (std::vector<std::string>{"--no-playlist", "--no-mtime", "--no-part", "-f",
                                        "b[height<=720][ext=mp4]/b[ext=mp4]/b[height<=720]/bv*[height<=720]+ba/best",
                                        "--merge-output-format", "mp4", "-o"}));
    const fs::path out_template = args[8];
    EXPECT_EQ(out_template.filename(), "video.%(ext)s") << "the title never reaches the template";
    EXPECT_EQ(args[9], site.base() + "/watch?v=" + kId);
    EXPECT_EQ(args[10], "--ffmpeg-location");
    // Counted from the end, because the number of arguments after --ffmpeg-location is not fixed
    // here.
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--max-filesize", "4G"}));
    // Checked before the cases part ways, so the work folder has to go after a failed download as
    // well.
    EXPECT_FALSE(fs::exists(out_template.parent_path())) << "work folder removed: " << c.scenario;

    if (c.kept.empty()) {
      EXPECT_EQ(r->path.extension(), ".md") << c.scenario;
      for (const auto& e : fs::directory_iterator(vault.path()))
        EXPECT_NE(e.path().extension(), ".xyz") << "no unindexable copy stays behind";
      EXPECT_NE(read_file(r->path).find("Video download did not work for this link, so captions were saved instead."),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(r->path.parent_path(), vault.path());
    EXPECT_EQ(read_file(r->path), c.kept) << c.scenario;
    EXPECT_EQ(r->path.stem(), std::string("%(id)s talk [") + kId + "]");
    // The captions are saved even though the video was kept, in a file whose path is derived from
    // the video's.
    EXPECT_EQ(read_file(indexer::processed::captions_sidecar_path(r->path)), "a b c");
    EXPECT_EQ(r->message, "Imported “%(id)s talk”. Processing now: speech, captions, and on-screen text. This can take a minute.");
    EXPECT_FALSE(fs::exists(vault / (std::string("old [") + kId + "].f137.mp4"))) << "fragment cleaned up";
  }
}

// A yt-dlp that hangs is ended at its time limit together with what it started; the import keeps the captions.
TEST(YoutubeImport, AHangingDownloadEndsAtItsLimitWithWhatItStarted) {
  testsupport::VideoMachine machine("hang");
  // Shortened so that the hang ends after two seconds instead of the usual limit.
  machine.tools.time_limits[indexer::media::tools::Helper::yt_dlp] = std::chrono::seconds(2);
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Talk", "[{\"baseUrl\":\"" + site.base() + "/api/timedtext\"}]"));
  site.captions("/api/timedtext", kXml);
  testsupport::TempDir vault;
  auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path.extension(), ".md");
  // The file shows that the fake did start a child; without it, the check that the child is gone
  // would prove nothing.
  ASSERT_TRUE(fs::exists(machine.child_pid()));
  pid_t child = 0;
  std::ifstream(machine.child_pid()) >> child;
  // A pid of 0 or below would make the kill at the end signal a whole group of processes.
  ASSERT_GT(child, 0);
  // A killed process does not vanish at once, so its end is waited for. If it does live on, the
  // last line ends it, so that a failed test leaves nothing running.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::process_gone(child); })) << "yt-dlp's child lives on";
  if (!testsupport::process_gone(child)) ::kill(child, SIGKILL);
}

TEST(YoutubeFiles, WorkFoldersLeftByAnEndedProcessGoUnlessADownloadHoldsThem) {
  testsupport::TempDir temp;
  auto folder = [&](const std::string& name, int days_old = 0) {
    write_file(temp / name / "video.mp4", "partial");
    // Set after the file is written, because adding an entry to a folder renews the folder's own
    // time.
    fs::last_write_time(temp / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
    return temp / name;
  };
  auto hold = [](const fs::path& f) {  // a download still running in it
    // The lock belongs to this open descriptor and lasts as long as the returned UniqueFd. Callers
    // have to keep it in a variable, or the folder counts as abandoned at once.
    util::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  const std::string same = std::string("lirvex-yt-") + kId;
  folder(same + "-a1b2c3");
  const auto running = hold(folder(same + "-r1r2r3"));
  folder("lirvex-yt-Other-id-x1y2z3");         // another video, fresh
  folder("lirvex-yt-Old12345-o1o2o3", 2);      // another video, two days old
  const auto old_running = hold(folder("lirvex-yt-Old67890-p1p2p3", 2));
  folder(std::string("other-") + kId + "-a1b2c3", 2);
  write_file(temp / "target" / "keep.txt", "not ours");
  // Has the name of a work folder but is a link. Neither the link nor what it points to may be
  // removed.
  fs::create_directory_symlink(temp / "target", temp / (same + "-l1l2l3"));

  yt::remove_stale_work_folders(temp.path());
  // The three unlocked folders are gone, the fresh one of another video included: neither age nor
  // video id saves a folder, only a lock does. The two-day-old locked one stays, as does the name
  // with another prefix.
  EXPECT_EQ(names_in(temp.path()),
            (std::vector<std::string>{"lirvex-yt-AbCdEf12345-l1l2l3", "lirvex-yt-AbCdEf12345-r1r2r3",
                                      "lirvex-yt-Old67890-p1p2p3", std::string("other-") + kId + "-a1b2c3", "target"}));
  EXPECT_TRUE(fs::exists(temp / "target" / "keep.txt"));
}

TEST(YoutubeImport, ADownloadFirstClearsWhatAnInterruptedOneOfTheVideoLeft) {
  testsupport::VideoMachine machine("merged");
  testsupport::FakeVideoSite site;
  site.page(kId, testsupport::watch_page("Talk"));
  // A temporary folder of its own: a download of the same video in a test running beside this one would
  // otherwise be the one removing the folder, and might not be done when this test looks.
  testsupport::TempDir temp;
  // Set before temp_directory_path is called, so that the test and the import both resolve to this
  // folder.
  testsupport::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
  const fs::path left = fs::temp_directory_path() / (std::string("lirvex-yt-") + kId + "-z9z9z9");
  // Nobody holds a lock on this folder, so although it was made just now it counts as left behind.
  write_file(left / "video.f137.mp4", "partial");
  testsupport::TempDir vault;
  auto r = yt::import_youtube_to_vault(vault.path().string(), kLink, site.settings(), machine.tools);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(left));
}
