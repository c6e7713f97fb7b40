// The features list and the installs of OCR, video & audio and the picture model against fake tools and a
// fake download host.
#include "features/features.h"
#include "indexer/media/vlm.h"
#include "support/fake_package_installer.h"
#include "support/fake_server.h"
#include "support/sha256.h"
#include "support/media_machine.h"
#include "support/test_models.h"
#include "indexer/text_embedding/fake_hub.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace fs = std::filesystem;
namespace tools = indexer::media::tools;
using testsupport::make_program;
using testsupport::read_file;
using testsupport::write_file;

namespace {

using testsupport::sha256_hex;
using Events = std::vector<std::tuple<std::string, std::string, int>>;

// For a symlink entry, `data` is the link's target and not file contents.
struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
};

// Writes the archive to `where`, replacing one already there, and returns its bytes so that Host
// can serve them and compute their digest.
std::string make_zip(const fs::path& where, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& e : entries) {
    // The last argument 0 leaves the buffer owned by the caller. libzip reads it when the archive
    // is closed, so `entries` has to stay alive and unchanged until zip_close.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // A Unix mode sits in the upper 16 bits of the external attributes, hence the shift. 0120000
    // is the file type for a symbolic link and 0777 its permissions; without this the entry would
    // be an ordinary file holding the target path.
    if (e.symlink) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0120777u << 16));
  }
  // The archive is written to disk here, so reading it back has to come after.
  zip_close(z);
  return read_file(where);
}

// Sources of `settings` pointed at a fake host serving the given bodies (digests of those bodies).
struct Host {
  // Held by reference: serve() changes the very settings the test later installs from, so they
  // must outlive the Host.
  tools::Settings& settings;
  testsupport::FakeServer fake;
  std::map<std::string, std::string> files;
  explicit Host(tools::Settings& s) : settings(s) {
    // The path without its leading slash is the key into `files`, looked up on every request, so a
    // body served later is found too. The handler keeps `this`, so a Host must stay where it was
    // constructed.
    fake.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }
  // Puts the body on the host and points the source at it. Without a digest the body's real one is
  // used and the check passes; a test that wants a mismatch passes its own. Serving the same
  // source again replaces both the body under that name and the source's entry, which lets a test
  // change a download between two installs.
  void serve(tools::Source s, const std::string& label, const std::string& name, const std::string& body,
             const std::string& digest = "") {
    files[name] = body;
    settings.downloads[s] = {label, fake.base() + "/" + name, digest.empty() ? sha256_hex(body) : digest};
  }
};

// Runs one install and records what it reported. Events and failure pile up and are not cleared,
// so the tests take a fresh Install for every run.
struct Install {
  const tools::Settings& settings;
  explicit Install(const tools::Settings& s) : settings(s) {}
  Events events;                                 // the steps: id, the phase's name, percent
  std::optional<features::ProgressEvent> failure;  // the last event of a failed install
  // Null stands for a computer without a package manager; a test sets it before run().
  platform::PackageInstaller* packages = nullptr;
  util::Result<std::vector<features::FeatureInfo>> run(const std::string& id) {
    return features::install_feature(
        settings, id,
        [this](const features::ProgressEvent& e) {
          // A failure has to be the last thing reported, so any event that arrives after one fails
          // the test.
          EXPECT_FALSE(failure) << "an event after the failure";
          // An event carrying details is the failure and is kept out of `events`. percents()
          // therefore lists just the steps reached: a run that fails at 20 gives {20}, not {20,
          // 20}.
          if (e.detail) failure = e;
          else events.emplace_back(e.id, e.message, e.percent);
        },
        packages);
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(std::get<2>(e));
    return out;
  }
};

// Returns a reference into `list`. With a temporary list it is valid only until the end of the
// full expression, so callers read a field at once or copy the entry. An absent id throws, which
// fails the test at that point.
const features::FeatureInfo& entry(const std::vector<features::FeatureInfo>& list, const std::string& id) {
  for (const auto& f : list)
    if (f.id == id) return f;
  throw std::runtime_error("no feature " + id);
}

// Exits with 0 whatever the arguments are, so a probe that runs the tool sees it answer. Since the
// script ends at `exit 0`, a test can append thousands of # characters to reach a size without
// changing what it does.
constexpr const char* kAnswers = "#!/bin/sh\nexit 0\n";
// 126 is the shell's status for a command that was found but could not be executed.
constexpr const char* kCannotRun = "#!/bin/sh\nexit 126\n";

}  // namespace

TEST(Features, CatalogueInOrderWithReadinessProbedNow) {
  testsupport::MediaMachine m;
  auto list = features::list_features(m.tools);
  std::vector<std::string> ids;
  for (const auto& f : list) ids.push_back(f.id);
  // Compares the whole list, so adding, removing or reordering a feature has to be reflected here.
  EXPECT_EQ(ids, (std::vector<std::string>{"documents", "youtube", "url", "video", "ocr", "vision"}));
  EXPECT_FALSE(entry(list, "ocr").ready);
  EXPECT_EQ(entry(list, "vision").detail, "Big one-time download. Stays on this computer.");

  make_program(m.path_dir / "tesseract", kCannotRun);  // found, but a build that cannot run here
  EXPECT_FALSE(entry(features::list_features(m.tools), "ocr").installed);
  // The broken build is still on the path, yet the working one in the bin folder is enough for the
  // feature to count as installed. The list is fetched again each time because readiness is probed
  // at the call.
  make_program(m.bin() / "tesseract", kAnswers);
  EXPECT_EQ(features::to_json(entry(features::list_features(m.tools), "ocr")),
            R"({"id":"ocr","name":"Text in images","description":"Read words from screenshots and photos so you can )"
            R"(search them too.","size_label":"About 8 MB download, 24 MB on disk","included":false,"installed":true,)"
            R"("ready":true,"detail":)"
            R"("Ready. New screenshots and photos get their text saved.","how":""})");
  // Without details the `detail` key is left out altogether, not written as null or empty; the
  // next check has details and gets the key at the end.
  EXPECT_EQ(features::progress_json({"video", platform::InstallPhase::waiting, 10, "Waiting for another install", {}}),
            R"({"id":"video","message":"Waiting for another install","percent":10,"phase":"waiting"})");
  EXPECT_EQ(features::progress_json({"ocr", platform::InstallPhase::downloading, 42, "No network.", "E: 404"}),
            R"({"id":"ocr","message":"No network.","percent":42,"phase":"downloading","detail":"E: 404"})");
}

TEST(Features, IncludedAndUnknownIds) {
  testsupport::MediaMachine m;
  // Features that come with the application succeed at once: the full list of six comes back and
  // no progress is reported.
  for (const char* id : {"documents", "youtube", "url"}) {
    Install i{m.tools};
    auto r = i.run(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->size(), 6u);
    EXPECT_TRUE(i.events.empty());
  }
  Install i{m.tools};
  // Ids are matched with their case, so "Vision" is unknown although "vision" exists.
  auto r = i.run("Vision");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown feature: Vision");
}

TEST(Features, OcrInstall) {
  testsupport::MediaMachine m;
  // With no package installer and no tesseract the run gets as far as the step at 20 and fails
  // there.
  Install missing{m.tools};
  auto r = missing.run("ocr");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This computer has no package manager Lirvex can use to install Text in images.");
  EXPECT_EQ(missing.percents(), std::vector<int>{20});

  // Once the tool answers, the same install succeeds without any package manager and goes straight
  // from 20 to 100.
  make_program(m.path_dir / "tesseract", kAnswers);
  Install present{m.tools};
  auto ok = present.run("ocr");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(present.events, (Events{{"ocr", "Installing", 20}, {"ocr", "Installing", 100}}));
  EXPECT_TRUE(entry(*ok, "ocr").ready);
}

TEST(Features, VideoWithEverythingPresentDownloadsNothing) {
  testsupport::MediaMachine m;
  make_program(m.bin() / "ffmpeg", kAnswers);
  make_program(m.bin() / "whisper-cli", kAnswers);
  // A model file of 500,000 bytes is taken for an incomplete one, so video is not ready even
  // though both programs answer. The 1,000,001 bytes written further down are accepted.
  write_file(m.model(), std::string(500'000, 'm'));
  auto list = features::list_features(m.tools);
  EXPECT_FALSE(entry(list, "video").ready);
  EXPECT_EQ(entry(list, "youtube").detail,
            "Captions work now. Install Video & audio for download + transcript on this computer.");

  write_file(m.model(), std::string(1'000'001, 'm'));
  make_program(m.bin() / "yt-dlp", kAnswers);
  Install i{m.tools};
  auto r = i.run("video");
  ASSERT_TRUE(r) << r.error();
  // The sequence starts at 10: the step at 5 belongs to fetching the speech model, which is
  // already there.
  EXPECT_EQ(i.percents(), (std::vector<int>{10, 40, 90, 100}));
  for (const auto& e : i.events) EXPECT_NE(std::get<1>(e), "Downloading");
  // The contents are compared and not just the presence, so a model that was fetched again or
  // rewritten would show up.
  EXPECT_EQ(read_file(m.model()), std::string(1'000'001, 'm'));
  EXPECT_TRUE(entry(*r, "video").ready);
  EXPECT_EQ(entry(*r, "youtube").detail, "Ready. Links can use captions or a full local video download when possible.");
}

TEST(Features, VideoDownloadsUnpacksSafelyAndChecksTheToolsRun) {
  testsupport::MediaMachine m;
  testsupport::TempDir scratch;
  Host host{m.tools};
  // Bodies above the 50,000-byte reuse limit; the programs are shell scripts that answer.
  host.serve(tools::Source::ffmpeg, "ffmpeg", "ffmpeg-linux-x64", std::string(kAnswers) + std::string(60'000, '#'));
  // The archive mixes what must be unpacked with what must not: a program two folders deep, a
  // library beside it, a name that climbs out of the folder and a symbolic link to a system file.
  const std::string zip = make_zip(scratch / "w.zip", {{"pkg/", ""},
                                                      {"pkg/bin/whisper-cli", std::string(kAnswers) + std::string(60'000, '#')},
                                                      {"libwhisper.so.1", "library"},
                                                      {"../evil", "outside"},
                                                      {"link", "/etc/passwd", true}});
  host.serve(tools::Source::whisper_cli_archive, "whisper-cli Linux", "w.zip", zip);
  // One byte above a million, so that the file is large enough to be accepted as a model.
  host.serve(tools::Source::whisper_model, "Whisper base.en model", "model.bin", std::string(1'000'001, 'g'));
  m.link_system("cat");

  Install i{m.tools};
  auto r = i.run("video");
  ASSERT_TRUE(r) << r.error();
  // The speech model first, then ffmpeg is downloaded at 10; yt-dlp could not be added, which the YouTube row tells.
  EXPECT_EQ(i.events, (Events{{"video", "Downloading", 5}, {"video", "Installing", 10}, {"video", "Downloading", 10},
                              {"video", "Installing", 40}, {"video", "Installing", 90}, {"video", "Installing", 100}}));
  EXPECT_TRUE(entry(*r, "video").ready);
  // The served body carries no permissions, so the execute bits come from the install itself.
  EXPECT_EQ(fs::status(m.bin() / "ffmpeg").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(m.bin() / "whisper-cli").permissions(), fs::perms(0755));  // copied up from pkg/bin
  EXPECT_EQ(fs::status(m.bin() / "libwhisper.so.1").permissions(), fs::perms(0755));
  // Entries are unpacked into the bin folder, so "../evil" would have landed one level up, in
  // .lirvex.
  EXPECT_FALSE(fs::exists(m.home / ".lirvex" / "evil"));
  // symlink_status looks at the link itself. A plain exists() would follow it and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(m.bin() / "link")));
  // The downloaded archive is removed once its contents are in place.
  EXPECT_FALSE(fs::exists(m.bin() / "whisper-cli-linux-x86_64.zip"));
  EXPECT_EQ(fs::file_size(m.model()), 1'000'001u);
}

TEST(Features, FailedDownloadsLeaveNothingUsable) {
  testsupport::MediaMachine m;
  Host host{m.tools};
  // The digest given here is not that of the body, so the transfer completes and the checksum step
  // is what fails.
  host.serve(tools::Source::ffmpeg, "ffmpeg", "ff", std::string(60'000, 'f'), std::string(64, '0'));
  host.serve(tools::Source::whisper_cli_archive, "whisper-cli Linux", "w.zip", "not fetched: ffmpeg fails first");
  host.serve(tools::Source::whisper_model, "Whisper base.en model", "model.bin", std::string(1'000'001, 'g'));
  Install i{m.tools};
  auto r = i.run("video");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download failed (ffmpeg): the downloaded file did not match its expected checksum.");
  EXPECT_FALSE(fs::exists(m.bin() / "ffmpeg"));
  // Neither the final name nor the temporary one may remain: a leftover under the final name could
  // be picked up as a tool by the next run.
  EXPECT_FALSE(fs::exists(m.bin() / "ffmpeg.download"));
  // 5 is the model download, the first 10 the ffmpeg step and the second 10 its download. The run
  // stops there, before the speech program's step at 40.
  EXPECT_EQ(i.percents(), (std::vector<int>{5, 10, 10}));

  // A whisper-cli build that cannot run here is never called ready.
  make_program(m.bin() / "ffmpeg", kAnswers);
  testsupport::TempDir scratch;
  // Replaces the archive served above by one that unpacks properly but whose program exits with
  // 126, so that only the check after unpacking can catch it.
  host.serve(tools::Source::whisper_cli_archive, "whisper-cli Linux", "w.zip",
             make_zip(scratch / "w.zip", {{"whisper-cli", std::string(kCannotRun) + std::string(60'000, '#')}}));
  Install again{m.tools};
  auto broken = again.run("video");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Downloaded whisper-cli but it was not detected. Reopen Lirvex, or put whisper-cli on "
                            "PATH and click Install again.");
  // No step at 5 this time: the model fetched by the failed first run was kept. With ffmpeg in
  // place the run gets to 40, where the speech program is tried and rejected.
  EXPECT_EQ(again.percents(), (std::vector<int>{10, 40}));
}

TEST(Features, UnzipRefusesWhatLeavesTheFolder) {
  testsupport::TempDir dir;
  const fs::path out = dir / "out";
  // Covers different ways out of the folder. "ok/../../up2.txt" starts inside, but ok/.. is `out`
  // and the next .. is `dir`, so it would end up as dir/up2.txt; looking only at the start of a
  // name would miss it.
  make_zip(dir / "a.zip", {{"ok/file.txt", "fine"}, {"../up.txt", "no"}, {"ok/../../up2.txt", "no"},
                            {"/abs.txt", "no"}, {"ok/link", "../../x", true}});
  // Entries that are refused are skipped, and the archive as a whole still counts as unpacked.
  ASSERT_TRUE(features::unzip_into(dir / "a.zip", out));
  EXPECT_EQ(read_file(out / "ok/file.txt"), "fine");
  EXPECT_FALSE(fs::exists(dir / "up.txt"));
  EXPECT_FALSE(fs::exists(dir / "up2.txt"));
  // The link's target does not exist, so exists() on the path alone would be false even if the
  // link had been created. Asking for the link's own status is what makes this check mean
  // something.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "ok/link")));
  write_file(dir / "bad.zip", "not a zip");
  auto bad = features::unzip_into(dir / "bad.zip", out);
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves libzip's
  // own wording open.
  EXPECT_EQ(bad.error().rfind("Invalid zip: ", 0), 0u);
  // A file that is not there gives the system's message without the "Invalid zip: " prefix, which
  // keeps the two failures apart.
  EXPECT_EQ(features::unzip_into(dir / "missing.zip", out).error(), "No such file or directory");
}

TEST(Features, VisionInstallReportsUnderItsId) {
  testsupport::MediaMachine m;
  Install i{m.tools};
  auto r = i.run("vision");
  ASSERT_FALSE(r);
  // Just the start of the sentence is fixed; what follows it may change without touching this
  // test.
  EXPECT_EQ(r.error().rfind("Python 3.10 or newer is needed for What's in a photo.", 0), 0u);
  // The step reported before the Python failure carries the feature's own id, which ties it to the
  // right row.
  EXPECT_EQ(i.events, (Events{{"vision", "Downloading", 5}}));
}

namespace {

using util::ErrorKind;

// Opens the details of the failures below in which the package manager gave a reason; that reason
// follows on the next line.
const std::string kAptTesseract = "To install it by hand: `sudo apt install tesseract-ocr tesseract-ocr-eng`.";

}  // namespace

TEST(FeaturesPackageManager, OcrInstallsTheDebianPackagesInOneTransactionWithProgress) {
  testsupport::MediaMachine m;
  testsupport::FakePackageInstaller packages;
  // The fake puts its programs into a folder the tools are looked up in, so the probe after the
  // install finds them as it would after a real one.
  packages.tool_dir = m.path_dir.path();
  packages.programs["tesseract-ocr"] = {"tesseract", kAnswers};
  Install i{m.tools};
  i.packages = &packages;
  EXPECT_FALSE(entry(features::list_features(m.tools), "ocr").ready);
  auto r = i.run("ocr");
  ASSERT_TRUE(r) << r.error();
  // The outer list holds one entry per request and the inner one its packages. Two requests of one
  // package each would fail here, and would mean two transactions to authorize.
  EXPECT_EQ(packages.asked, (std::vector<std::vector<std::string>>{{"tesseract-ocr", "tesseract-ocr-eng"}}));
  // The transaction's steps move the bar between the step's 20 and the final 100, named by their phase.
  EXPECT_EQ(i.events, (Events{{"ocr", "Installing", 20}, {"ocr", "Installing", 59}, {"ocr", "Installing", 99},
                              {"ocr", "Installing", 100}}));
  EXPECT_TRUE(entry(*r, "ocr").ready);

  Install again{m.tools};  // ready already: the package manager is not asked
  again.packages = &packages;
  ASSERT_TRUE(again.run("ocr"));
  EXPECT_EQ(packages.asked.size(), 1u);
}

TEST(FeaturesPackageManager, OcrFailuresArePlainSentencesWithTheDetailsApart) {
  const std::string apt_said =
      "E: Failed to fetch http://192.0.2.1/debian/pool/main/t/tesseract/tesseract-ocr_5.3.0-2_amd64.deb  404  Not "
      "Found [IP: 192.0.2.1 80]\n.";
  const std::string apt_unreachable =
      "E: Failed to fetch http://192.0.2.1/debian/pool/main/t/tesseract/tesseract-ocr_5.3.0-2_amd64.deb  Could not "
      "connect to 192.0.2.1:80 (192.0.2.1). - connect (111: Connection refused)";
  // One row per way the OCR install can fail: what the package manager answers, and the message,
  // details and steps that must come of it.
  struct Case {
    const char* name;
    // When `with_installer` is false the fake is never handed over. The answer then serves only to
    // tell, at the end of the loop, whether Homebrew should have been tried.
    std::optional<util::Error> answer;  // none: installed
    bool with_installer;
    const char* tool;  // what the package puts in place when it installs
    std::string error;
    std::string detail;
    std::vector<int> percents;
  };
  // The two network rows share the same error kind and differ only in apt's text: a 404 means the
  // package lists name files that are gone, while a refused connection points to the network. The
  // advice to the user differs accordingly. The last row has no error at all: the package is
  // installed, but its program exits with 126.
  const Case cases[] = {
      {"no package manager", util::err("no daemon", ErrorKind::not_found), false, nullptr,
       "This computer has no package manager Lirvex can use to install Text in images.",
       kAptTesseract + "\nThe package manager said: no package manager", {20}},
      {"no service on the bus", util::err("no daemon", ErrorKind::not_found), true, nullptr,
       "This computer has no package manager Lirvex can use to install Text in images.",
       kAptTesseract + "\nThe package manager said: no daemon", {20}},
      {"declined", util::err("Not authorized", ErrorKind::refused), true, nullptr,
       "The install of Text in images was not authorized. Click Install again and confirm with your password.",
       kAptTesseract + "\nThe package manager said: Not authorized", {20}},
      {"another install holds the lock", util::err("E: Could not get lock", ErrorKind::busy), true, nullptr,
       "Another install is using the package manager. Wait until it finishes, then click Install again.",
       kAptTesseract + "\nThe package manager said: E: Could not get lock", {20}},
      {"stale lists", util::err(apt_said, ErrorKind::network), true, nullptr,
       "This computer's package lists are out of date: the server no longer has the packages they name for Text in "
       "images. Update them with `sudo apt update` in a terminal, then click Install again.",
       kAptTesseract + "\nThe package manager said: " + apt_said, {20}},
      {"download failed", util::err(apt_unreachable, ErrorKind::network), true, nullptr,
       "The packages for Text in images could not be downloaded. Check the internet connection, then click Install "
       "again.",
       kAptTesseract + "\nThe package manager said: " + apt_unreachable, {20}},
      {"not in the archive", util::err("unknown", ErrorKind::invalid_input), true, nullptr,
       "Your system's software sources do not offer Text in images.",
       kAptTesseract + "\nThe package manager said: unknown", {20}},
      {"installed but does not run", std::nullopt, true, kCannotRun,
       "Text in images was installed but does not start.",
       "tesseract was not found or did not answer after the install. Try `sudo apt install tesseract-ocr "
       "tesseract-ocr-eng`, then reopen Lirvex.",
       {20, 59, 99, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MediaMachine m;
    // Homebrew is there but is only the road when no package manager answered.
    const fs::path brew_log = m.home / "brew.log";
    // Logs its arguments and then fails. The log file's existence tells whether Homebrew was
    // called, and the failure keeps it from hiding the error under test.
    make_program(m.path_dir / "brew", "#!/bin/sh\necho \"$*\" >> '" + brew_log.string() + "'\nexit 1\n");
    testsupport::FakePackageInstaller packages;
    if (c.answer) packages.outcome = *c.answer;
    packages.tool_dir = m.path_dir.path();
    if (c.tool) packages.programs["tesseract-ocr"] = {"tesseract", c.tool};
    Install i{m.tools};
    if (c.with_installer) i.packages = &packages;
    auto r = i.run("ocr");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // apt's raw lines start with "E:" and belong in the details, never in the sentence shown to
    // the user.
    EXPECT_EQ(r.error().find("E:"), std::string::npos);
    EXPECT_EQ(i.percents(), c.percents);
    ASSERT_TRUE(i.failure);
    EXPECT_EQ(i.failure->message, c.error);
    EXPECT_EQ(i.failure->detail, c.detail);
    // The failure repeats the percent of the last step, so the bar does not jump. For the program
    // that does not start this is 100, since it is tested after the transaction has finished.
    EXPECT_EQ(i.failure->percent, c.percents.back());
    // Homebrew is tried only for not_found, where no package manager answered. After a refusal, a
    // held lock or a network error it must stay untouched, and the same goes for the row without
    // an answer.
    EXPECT_EQ(fs::exists(brew_log), c.answer && c.answer->kind == ErrorKind::not_found);
  }
}

TEST(FeaturesPackageManager, VideoDecidesTheSpeechRoadBeforeAskingForFfmpegAndYtDlpOnce) {
  testsupport::MediaMachine m;
  testsupport::FakePackageInstaller packages;
  packages.tool_dir = m.path_dir.path();
  packages.programs["ffmpeg"] = {"ffmpeg", kAnswers};
  packages.programs["yt-dlp"] = {"yt-dlp", kAnswers};
  // Copies the entry, because the list it comes from is a temporary that is gone after this
  // statement.
  auto video_row = entry(features::list_features(m.tools), "video");
  EXPECT_NE(video_row.detail.find("without Homebrew it installs nothing"), std::string::npos) << video_row.detail;
  // Plain words in the row; program names and folders only behind "How".
  for (const char* developer_word : {"whisper-cli", "PATH", "~/.lirvex", "ggml-base.en.bin"})
    EXPECT_EQ(video_row.detail.find(developer_word), std::string::npos) << developer_word << ": " << video_row.detail;
  EXPECT_NE(video_row.how.find("put whisper-cli on PATH or in ~/.lirvex/bin"), std::string::npos) << video_row.how;
  EXPECT_NE(video_row.how.find("you may put it there yourself"), std::string::npos) << video_row.how;

  // No speech program, no Homebrew, no pinned download: nothing is installed, and the row says why.
  Install none{m.tools};
  // The fake could install ffmpeg right away. It is handed over so that the empty `asked` below
  // shows that the lack of a speech program was noticed first.
  none.packages = &packages;
  auto refused = none.run("video");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Nothing was installed: this computer has no way yet to turn speech into text.", 0),
            0u)
      << refused.error();
  EXPECT_TRUE(packages.asked.empty());
  // The refusal comes before the first step, so not even the model download at 5 is reported.
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(tools::ready_ffmpeg(m.tools));

  // With Homebrew there is a road: the speech model first, then the system's packages, then Homebrew is asked for
  // the speech program.
  const fs::path brew_log = m.home / "brew.log";
  // Homebrew being present is enough to let the install begin; that it fails when asked only comes
  // out later.
  make_program(m.path_dir / "brew", "#!/bin/sh\necho \"$*\" >> '" + brew_log.string() + "'\nexit 1\n");
  Host host{m.tools};
  host.serve(tools::Source::whisper_model, "Whisper base.en model", "ggml-base.en.bin", std::string(1'000'001, 'g'));
  Install i{m.tools};
  i.packages = &packages;
  auto r = i.run("video");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Homebrew could not add whisper-cpp, the speech program. Run `brew install whisper-cpp` in a "
                       "terminal to see why, or build whisper.cpp and put whisper-cli on PATH or in ~/.lirvex/bin, "
                       "then click Install again.");
  // An exact match on the log: Homebrew was called once, for the speech program alone, and not for
  // ffmpeg or yt-dlp.
  EXPECT_EQ(read_file(brew_log), "install whisper-cpp\n");
  EXPECT_EQ(packages.asked, (std::vector<std::vector<std::string>>{{"ffmpeg", "yt-dlp"}}));
  // 5 is the speech model and 10 the start of the system packages, whose transaction moves the bar
  // through 24 and 39. At 40 the speech program is due, and that is where Homebrew fails.
  EXPECT_EQ(i.percents(), (std::vector<int>{5, 10, 24, 39, 40}));
  EXPECT_EQ(std::get<1>(i.events[0]), "Downloading");
  // What was added before the failure stays in place, so a second run has just the speech program
  // left to find.
  EXPECT_TRUE(tools::ready_ffmpeg(m.tools));
  EXPECT_TRUE(tools::speech_model_present());

  // whisper-cli built by the user; the model is there already.
  make_program(m.bin() / "whisper-cli", kAnswers);
  // With the program found, the row no longer tells the user how to supply it.
  EXPECT_EQ(entry(features::list_features(m.tools), "video").how.find("whisper-cli"), std::string::npos);
  Install video{m.tools};
  video.packages = &packages;
  auto ready = video.run("video");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(packages.asked.size(), 1u);  // ffmpeg and yt-dlp are there now
  // Same steps as with everything present from the start: no 5, and nothing between 10 and 40
  // because no transaction runs.
  EXPECT_EQ(video.percents(), (std::vector<int>{10, 40, 90, 100}));
  EXPECT_TRUE(entry(*ready, "video").ready);
  EXPECT_EQ(entry(*ready, "youtube").detail,
            "Ready. Links can use captions or a full local video download when possible.");
}

TEST(FeaturesPackageManager, AYouTubeHelperMissingFromTheArchiveDoesNotHoldFfmpegBack) {
  testsupport::MediaMachine m;
  testsupport::FakePackageInstaller packages;
  packages.tool_dir = m.path_dir.path();
  packages.programs["ffmpeg"] = {"ffmpeg", kAnswers};
  // An unknown package makes the whole request fail, ffmpeg included, although the fake can supply
  // that one.
  packages.unknown = {"yt-dlp"};
  make_program(m.path_dir / "brew", "#!/bin/sh\nexit 1\n");  // a road to speech, which fails after ffmpeg
  Host host{m.tools};
  host.serve(tools::Source::whisper_model, "Whisper base.en model", "ggml-base.en.bin", std::string(1'000'001, 'g'));
  Install i{m.tools};
  i.packages = &packages;
  auto r = i.run("video");
  ASSERT_FALSE(r);  // the speech program could not be added
  // The joint request is followed by one for ffmpeg alone, so the optional helper cannot block the
  // program that video needs.
  EXPECT_EQ(packages.asked, (std::vector<std::vector<std::string>>{{"ffmpeg", "yt-dlp"}, {"ffmpeg"}}));
  EXPECT_TRUE(tools::ready_ffmpeg(m.tools));
}

TEST(FeaturesPackageManager, AMissingYouTubeHelperIsToldInItsRow) {
  testsupport::MediaMachine m;
  make_program(m.bin() / "ffmpeg", kAnswers);
  make_program(m.bin() / "whisper-cli", kAnswers);
  write_file(m.model(), std::string(1'000'001, 'm'));
  testsupport::FakePackageInstaller packages;
  // The refusal hits the request for yt-dlp, the one thing still missing here.
  packages.outcome = util::err("Not authorized", ErrorKind::refused);
  Install i{m.tools};
  i.packages = &packages;
  auto r = i.run("video");
  ASSERT_TRUE(r) << r.error();  // the helper is optional
  // ffmpeg already answers, so it is left out of the request.
  EXPECT_EQ(packages.asked, (std::vector<std::vector<std::string>>{{"yt-dlp"}}));
  EXPECT_EQ(i.percents(), (std::vector<int>{10, 40, 90, 100}));
  EXPECT_TRUE(entry(*r, "video").ready);
  // The install succeeds as a whole, so the row of the YouTube feature is where the user learns
  // that the helper is missing and how to add it.
  EXPECT_EQ(entry(*r, "youtube").detail,
            "Captions work now. Video downloads need one more helper, which was not added: see How below.");
  EXPECT_EQ(entry(*r, "youtube").how, "Video downloads use yt-dlp (Debian package yt-dlp): `sudo apt install yt-dlp`.");
}

TEST(FeaturesPackageManager, DeclinedFfmpegIsNotFetchedAnotherWay) {
  testsupport::MediaMachine m;
  make_program(m.bin() / "whisper-cli", kAnswers);
  Host host{m.tools};  // a pinned ffmpeg download exists, but the user said no
  // This download carries its correct digest and would succeed if it were tried, so a missing
  // ffmpeg at the end shows that no attempt was kept. Where no package installer is given, the
  // same kind of download is the way ffmpeg arrives.
  host.serve(tools::Source::ffmpeg, "ffmpeg", "ffmpeg-linux-x64", std::string(kAnswers) + std::string(60'000, '#'));
  host.serve(tools::Source::whisper_model, "Whisper base.en model", "ggml-base.en.bin", std::string(1'000'001, 'g'));
  testsupport::FakePackageInstaller packages;
  packages.outcome = util::err("Not authorized", ErrorKind::refused);
  Install i{m.tools};
  i.packages = &packages;
  auto r = i.run("video");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The install of Video & audio was not authorized. Click Install again and confirm with your "
                       "password.");
  // The command names both packages because the declined request was for both.
  EXPECT_EQ(i.failure->detail, "To install it by hand: `sudo apt install ffmpeg yt-dlp`.\nThe package manager said: "
                               "Not authorized");
  EXPECT_FALSE(fs::exists(m.bin() / "ffmpeg"));
}

// The speech model's source carries the published digest: a file that differs is refused and never placed.
TEST(FeaturesPackageManager, SpeechModelIsCheckedAgainstItsPublishedDigest) {
  testsupport::MediaMachine m;
  make_program(m.bin() / "ffmpeg", kAnswers);
  make_program(m.bin() / "whisper-cli", kAnswers);
  make_program(m.bin() / "yt-dlp", kAnswers);
  // Taken before the Host repoints the source, so the label and digest used below are the built-in
  // ones.
  const auto pinned = m.tools.download_source(tools::Source::whisper_model);
  EXPECT_EQ(pinned.sha256, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002");
  Host host{m.tools};
  // The body is large enough for a model, which leaves the digest as the reason for the refusal.
  // Passing the built-in digest keeps serve() from computing a matching one.
  host.serve(tools::Source::whisper_model, pinned.label, "ggml-base.en.bin", std::string(1'000'001, 'x'),
             pinned.sha256);
  Install i{m.tools};
  auto r = i.run("video");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The downloaded speech model was not the file Lirvex expects, so it was not kept. Click "
                       "Install again to retry.");
  // The kind is checked besides the text, so that callers can tell a damaged file from a network
  // failure.
  EXPECT_EQ(r.error_kind(), util::ErrorKind::damaged);
  ASSERT_TRUE(i.failure);
  EXPECT_EQ(i.failure->detail, "The download said: Download failed (Whisper base.en model): the downloaded file did "
                               "not match its expected checksum.\nYou can also download ggml-base.en.bin yourself "
                               "and put it in ~/.lirvex/models.");
  EXPECT_FALSE(fs::exists(m.model()));
  // The temporary file has to go as well, not just the final one.
  EXPECT_FALSE(fs::exists(m.models() / "ggml-base.en.download"));
}

// Where whisper-cli cannot be had, speech comes from the model on the application's own runtime: the system is
// asked for ffmpeg and yt-dlp only, and the model is fetched once from the hub and checked by digest.
TEST(FeaturesPackageManager, VideoWithoutWhisperCliTakesTheSpeechModelOfTheAppsOwnRuntime) {
  testsupport::MediaMachine m;
  testsupport::FakeHub hub(testsupport::tiny_speech_model_dir());
  // Declared after the hub, so the variable is restored before the server it names goes away.
  testsupport::ScopedEnv hub_env("LIRVEX_MODEL_HUB_URL", hub.url().c_str());
  m.tools.speech_model = testsupport::tiny_speech_source();
  const fs::path brew_log = m.home / "brew.log";
  // Homebrew is made available on purpose: its absent log below then shows that it was passed over
  // and not merely missing.
  make_program(m.path_dir / "brew", "#!/bin/sh\necho \"$*\" >> '" + brew_log.string() + "'\nexit 1\n");
  testsupport::FakePackageInstaller packages;
  packages.tool_dir = m.path_dir.path();
  packages.programs["ffmpeg"] = {"ffmpeg", kAnswers};
  packages.programs["yt-dlp"] = {"yt-dlp", kAnswers};
  EXPECT_EQ(entry(features::list_features(m.tools), "video").detail,
            "Install once. After that it works offline. English speech only. Install adds ffmpeg from the system's "
            "packages. The English speech model (about 1 MB) downloads during Install.");
  EXPECT_EQ(entry(features::list_features(m.tools), "video").size_label, "About 130 MB download, 300 MB on disk");

  Install i{m.tools};
  i.packages = &packages;
  auto r = i.run("video");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(packages.asked, (std::vector<std::vector<std::string>>{{"ffmpeg", "yt-dlp"}}));
  // There is no 40 here, unlike the runs with whisper-cli: no speech program has to be installed,
  // so after the transaction the bar goes from 39 to 90.
  EXPECT_EQ(i.percents(), (std::vector<int>{5, 10, 24, 39, 90, 100}));
  EXPECT_EQ(std::get<1>(i.events[0]), "Downloading");
  EXPECT_FALSE(fs::exists(brew_log));  // Homebrew is not asked for a speech program
  EXPECT_FALSE(fs::exists(m.model()));  // nor is whisper-cli's model fetched
  EXPECT_TRUE(entry(*r, "video").ready);
  EXPECT_EQ(entry(*r, "video").detail, "Ready. New videos get a written transcript; YouTube links can download the "
                                       "file too.");

  // The count is taken after the first install; if it is unchanged after the second, the model on
  // disk was reused without asking the hub at all.
  const int requests = hub.requests();
  Install again{m.tools};
  again.packages = &packages;
  ASSERT_TRUE(again.run("video"));
  EXPECT_EQ(hub.requests(), requests);
  EXPECT_EQ(packages.asked.size(), 1u);
}

TEST(FeaturesPackageManager, ASpeechModelThatDiffersFromItsDigestIsNotKept) {
  testsupport::MediaMachine m;
  make_program(m.bin() / "ffmpeg", kAnswers);
  make_program(m.bin() / "yt-dlp", kAnswers);
  testsupport::FakeHub hub(testsupport::tiny_speech_model_dir());
  testsupport::ScopedEnv hub_env("LIRVEX_MODEL_HUB_URL", hub.url().c_str());
  // The hub serves the real files; it is the expected digest that is replaced, so the mismatch is
  // found after a complete download.
  m.tools.speech_model = testsupport::tiny_speech_source(std::string(64, 'a'));
  Install i{m.tools};
  auto r = i.run("video");
  ASSERT_FALSE(r);
  // The same sentence as for whisper-cli's model, so the user sees one message whichever speech
  // model was refused.
  EXPECT_EQ(r.error(), "The downloaded speech model was not the file Lirvex expects, so it was not kept. Click "
                       "Install again to retry.");
  EXPECT_EQ(r.error_kind(), util::ErrorKind::damaged);
  EXPECT_EQ(i.failure->detail, "The download said: download of encoder_model.onnx failed: the file did not match its "
                               "published digest");
  // The model comes first, so a bad one ends the run at 5, before the step at 10.
  EXPECT_EQ(i.percents(), (std::vector<int>{5}));
  EXPECT_FALSE(fs::exists(indexer::media::speech::model_folder(m.tools.speech_model) / "encoder_model.onnx"));
  EXPECT_FALSE(entry(features::list_features(m.tools), "video").ready);
}

// The speech model comes before anything the system installs: with its server out of reach the package manager is
// never asked, and the failure says so plainly with the network library's words as the details.
TEST(FeaturesPackageManager, AnUnreachableSpeechModelInstallsNothing) {
  // Both ways to get speech must behave alike here: the model from the hub and the single file
  // used by whisper-cli.
  for (const bool onnx : {true, false}) {
    SCOPED_TRACE(onnx ? "the app's own runtime" : "whisper-cli");
    testsupport::MediaMachine m;
    testsupport::FakePackageInstaller packages;
    packages.tool_dir = m.path_dir.path();
    packages.programs["ffmpeg"] = {"ffmpeg", kAnswers};
    packages.programs["yt-dlp"] = {"yt-dlp", kAnswers};
    std::string closed;
    {
      // The inner block ends the server's life while its address is kept, so a later connection is
      // refused right away instead of waiting for a timeout.
      testsupport::FakeServer gone;  // an address where nothing answers any more
      closed = gone.base();
    }
    testsupport::ScopedEnv hub_env("LIRVEX_MODEL_HUB_URL", closed.c_str());
    if (onnx) {
      m.tools.speech_model = testsupport::tiny_speech_source();
    } else {
      // A working whisper-cli selects the other road, where the model comes from the download
      // source and not from the hub.
      make_program(m.bin() / "whisper-cli", kAnswers);
      auto& source = m.tools.downloads[tools::Source::whisper_model];
      // Only the address and digest change. The new value is built in full before it is assigned,
      // so reading the old label from the same object is fine.
      source = {source.label, closed + "/ggml-base.en.bin", std::string(64, 'a')};
    }
    Install i{m.tools};
    i.packages = &packages;
    auto r = i.run("video");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The speech model could not be downloaded: its server could not be reached. Check the "
                         "internet connection, then click Install again.");
    EXPECT_EQ(r.error_kind(), util::ErrorKind::network);
    ASSERT_TRUE(i.failure);
    EXPECT_NE(i.failure->detail->find("The download said: "), std::string::npos);
    // Leaves out the first letter so that both "Connection" and "connect" match, as the wording
    // depends on the library.
    EXPECT_NE(i.failure->detail->find("onnect"), std::string::npos) << *i.failure->detail;  // curl's words
    // The packages were available, so an empty list shows that the order held: without a model
    // nothing is added to the system.
    EXPECT_TRUE(packages.asked.empty());
    EXPECT_EQ(i.percents(), (std::vector<int>{5}));
    EXPECT_FALSE(tools::ready_ffmpeg(m.tools));
  }
}
