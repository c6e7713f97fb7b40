/*
 * Reports which optional capabilities work on this machine and installs the ones that are missing.
 * An install forgets earlier tool lookups, runs one feature's routine and answers with a fresh
 * feature list, while a Reporter carries its progress to the caller's sink. Packaged tools come
 * from the package manager first and from Homebrew where there is none; ffmpeg and whisper-cli can
 * also be downloaded when their digest is known. Lookups are remembered in the shared settings, so
 * package and Homebrew installs are followed by forget_lookups before readiness is asked again. A
 * routine's failure comes back as a value and is sent as one last event.
 */
#include "features/features.h"

#include "indexer/media/speech.h"
#include "indexer/media/tools.h"
#include "indexer/media/vlm.h"
#include "indexer/text_embedding/sentence_model.h"
#include "platform/package_installer.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/zip_archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;
namespace tools = indexer::media::tools;
namespace speech = indexer::media::speech;

namespace features {
namespace {

// A missing path or a failed check gives false; the error_code overload keeps a filesystem error
// from throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A downloaded file (the rules of feature downloads: trusted above 50,000 bytes, "[features]" lines).
util::Status download_to(const tools::Settings& settings, const fs::path& destination, tools::Source source) {
  tools::DownloadRules rules;
  rules.trusted_size = 50'000;
  rules.metadata_error_fails = false;
  rules.tag = "features";
  return tools::download(destination, settings.download_source(source), rules);
}

// Debian's packages of the helper tools.
const std::vector<std::string> kTesseractPackages = {"tesseract-ocr", "tesseract-ocr-eng"};
constexpr const char* kWhisperByHand =
    "Homebrew could not add whisper-cpp, the speech program. Run `brew install whisper-cpp` in a terminal to see "
    "why, or build whisper.cpp and put whisper-cli on PATH or in ~/.lirvex/bin, then click Install again.";
// Said before anything is installed: without a road to speech the rest of the feature cannot work either.
constexpr const char* kNoSpeechRoad =
    "Nothing was installed: this computer has no way yet to turn speech into text. The speech program "
    "(whisper-cli of whisper.cpp) is not in Debian's packages, and Homebrew on Linux, which has it, is not "
    "installed. Install Homebrew, or build whisper.cpp and put whisper-cli on PATH or in ~/.lirvex/bin, then click "
    "Install again.";
constexpr const char* kModelByHand =
    "You can also download ggml-base.en.bin yourself and put it in ~/.lirvex/models.";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// The backticks are part of the result, so it can stand inside a sentence: two names a and b give
// `sudo apt install a b`.
std::string apt_command(const std::vector<std::string>& packages) {
  return "`sudo apt install " + joined(packages) + "`";
}

using platform::InstallPhase;
using util::ErrorKind;

// One install's events: the bar only rises, and a failure keeps what the tools said for the last event.
class Reporter {
 public:
  // Only a reference to the sink is kept, so the sink must outlive the Reporter; install_feature
  // holds both within one call.
  Reporter(const ProgressSink& sink, std::string id) : sink_(sink), id_(std::move(id)) {}

  // Caps the value at 100, never goes below the last one, and drops an event that repeats the last
  // phase and percentage. At 40, a step to 20 becomes 40 and is sent only if the phase changed.
  void step(InstallPhase phase, int percent) {
    percent = std::max(percent_, std::min(percent, 100));
    if (sent_ && phase == phase_ && percent == percent_) return;
    phase_ = phase;
    percent_ = percent;
    sent_ = true;
    if (sink_) sink_({id_, phase, percent, platform::phase_label(phase), std::nullopt});
  }
  // The package manager's steps moved into the band [from, to) of this install's bar.
  platform::InstallProgress band(int from, int to) {
    // The -1 keeps the band's end for the step that follows: in band(10, 40) a package step of 50
    // gives 10 + 50 * 29 / 100 = 24, and 100 gives 39. The callback holds `this`, so it must not
    // be called once the Reporter is gone.
    return [this, from, to](const platform::InstallStep& s) { step(s.phase, from + s.percent * (to - from - 1) / 100); };
  }
  // A failure for people, with the details kept for the last event.
  util::Error fail(std::string sentence, std::string detail, ErrorKind kind = ErrorKind::other) {
    // Nothing is sent here. The detail waits until install_feature hands the returned sentence to
    // failed(), so the error made here has to be the one that ends the install.
    detail_ = std::move(detail);
    return util::err(std::move(sentence), kind);
  }
  // Repeats the last phase and percentage, so the bar stays where it stood. An error that did not
  // come through fail() is sent with an empty detail.
  void failed(const std::string& sentence) {
    if (sink_) sink_({id_, phase_, percent_, sentence, detail_});
  }

 private:
  const ProgressSink& sink_;
  std::string id_;
  InstallPhase phase_ = InstallPhase::installing;
  int percent_ = 0;
  // Without this flag a first step of installing at 0 would equal the defaults above and be
  // dropped.
  bool sent_ = false;
  std::string detail_;
};

// Why the package manager did not install `what`, in plain words; the by-hand command and the package
// manager's own text are the details.
util::Error package_failure(Reporter& report, const platform::InstallResult& r, const std::string& what,
                            const std::vector<std::string>& packages) {
  std::string why;
  // Both callers pass a failed result. Its kind picks the sentence and is also kept in the
  // returned error.
  switch (r.error_kind()) {
    case ErrorKind::not_found:
      why = "This computer has no package manager Lirvex can use to install " + what + ".";
      break;
    case ErrorKind::refused:
      why = "The install of " + what + " was not authorized. Click Install again and confirm with your password.";
      break;
    case ErrorKind::busy:
      why = "Another install is using the package manager. Wait until it finishes, then click Install again.";
      break;
    case ErrorKind::network:
      // A server that answers "404" was reached: the lists name packages it no longer has.
      if (r.error().find(" 404 ") != std::string::npos)
        why = "This computer's package lists are out of date: the server no longer has the packages they name for " +
              what + ". Update them with `sudo apt update` in a terminal, then click Install again.";
      else
        why = "The packages for " + what + " could not be downloaded. Check the internet connection, then click "
              "Install again.";
      break;
    case ErrorKind::invalid_input:
      why = "Your system's software sources do not offer " + what + ".";
      break;
    case ErrorKind::full_disk:
      why = "There is not enough free disk space to install " + what + ".";
      break;
    case ErrorKind::cancelled:
      why = "The install of " + what + " was cancelled.";
      break;
    default:
      why = "The package manager could not install " + what + ".";
      break;
  }
  std::string detail = "To install it by hand: " + apt_command(packages) + ".";
  if (!r.error().empty()) detail += "\nThe package manager said: " + r.error();
  return report.fail(why, detail, r.error_kind());
}

// A download that failed, in plain words; the download's own words (and `more`) are the details.
util::Error download_failure(Reporter& report, const std::string& what, const util::Error& e,
                             const std::string& more = "") {
  std::string why;
  // A timed-out or broken-off transfer gets the same advice as an unreachable server; a file that
  // arrived but was not the expected one gets its own sentence. The kind is passed on unchanged.
  switch (e.kind) {
    case ErrorKind::network:
    case ErrorKind::timed_out:
    case ErrorKind::incomplete:
      why = "The " + what + " could not be downloaded: its server could not be reached. Check the internet "
            "connection, then click Install again.";
      break;
    case ErrorKind::damaged:
      why = "The downloaded " + what + " was not the file Lirvex expects, so it was not kept. Click Install again "
            "to retry.";
      break;
    default:
      why = "The " + what + " could not be downloaded. Click Install again to retry.";
      break;
  }
  std::string detail = "The download said: " + e.message;
  if (!more.empty()) detail += "\n" + more;
  return report.fail(why, detail, e.kind);
}

// One transaction of the system's package manager; its steps move the bar between `from` and `to`.
platform::InstallResult system_install(platform::PackageInstaller* packages, const std::vector<std::string>& names,
                                       Reporter& report, int from, int to) {
  // A null installer is reported as not_found, the kind on which install_ocr and install_video
  // turn to Homebrew.
  if (!packages) return util::err("no package manager", ErrorKind::not_found);
  return packages->install_packages(names, report.band(from, to));
}

// Tries the package manager, turns to Homebrew only on not_found, and judges the outcome by
// ocr_ready, not by what an installer reported. When tesseract already answers, nothing is
// installed and the bar goes to 100.
util::Status install_ocr(const tools::Settings& settings, Reporter& report, platform::PackageInstaller* packages) {
  report.step(InstallPhase::installing, 20);
  if (!ocr_ready(settings)) {
    const auto r = system_install(packages, kTesseractPackages, report, 20, 100);
    settings.forget_lookups();  // what the install put on the machine is looked up anew
    // A package that installed is checked once more below; Homebrew is the road only without a package manager.
    if (!r.ok()) {
      bool brewed = false;
      if (r.error_kind() == ErrorKind::not_found) {
        auto tried = try_brew(settings, "tesseract");
        // An error here means Homebrew could not be run. A formula that did not install comes back
        // as false and leads to the package failure below, which names the apt command.
        if (!tried) return std::move(tried).take_error();
        brewed = *tried;
      }
      if (!brewed || !ocr_ready(settings)) return package_failure(report, r, "Text in images", kTesseractPackages);
    }
  }
  report.step(InstallPhase::installing, 100);
  if (!ocr_ready(settings))
    return report.fail("Text in images was installed but does not start.",
                       "tesseract was not found or did not answer after the install. Try " +
                           apt_command(kTesseractPackages) + ", then reopen Lirvex.");
  return {};
}

// A download road is only taken for a file whose digest this build knows.
bool pinned(const tools::Settings& settings, tools::Source source) {
  return !settings.download_source(source).sha256.empty();
}

std::optional<fs::path> find_brew(const tools::Settings& settings) {
  // Homebrew's usual place on Linux is tried first, so it is found even when its folder is not on
  // PATH.
  if (const fs::path linuxbrew = settings.fixed_place("/home/linuxbrew/.linuxbrew/bin/brew"); is_file(linuxbrew))
    return linuxbrew;
  return tools::which(settings, "brew");
}

// Where the speech program comes from on this computer, decided before anything is installed.
enum class SpeechRoad { present, onnx, homebrew, download, none };

// The model of the application's own runtime is preferred to fetching a program: it needs nothing from the system.
bool onnx_road(const tools::Settings& settings) {
  // A model already on disk settles the question without touching the runtime. Otherwise the
  // digest is asked for first, so a model without one never causes the runtime to be initialized.
  if (speech::model_present(settings.speech_model)) return true;
  return settings.speech_model.pinned() && indexer::text_embedding::init_onnx_runtime();
}

// The order of the tests is the order of preference. `present` speaks of the program only: its
// model file may still be missing, and fetch_speech_model takes care of that.
SpeechRoad speech_road(const tools::Settings& settings) {
  if (tools::ready_whisper(settings)) return SpeechRoad::present;
  if (onnx_road(settings)) return SpeechRoad::onnx;
  if (find_brew(settings)) return SpeechRoad::homebrew;
  if (pinned(settings, tools::Source::whisper_cli_archive)) return SpeechRoad::download;
  return SpeechRoad::none;
}

// whisper-cli (already there, from Homebrew or from the pinned archive) and its model.
util::Status install_whisper_cli(const tools::Settings& settings, Reporter& report, SpeechRoad road) {
  report.step(InstallPhase::installing, 40);
  // The road was chosen before the system packages were installed, so readiness is asked again; a
  // whisper-cli that works by now needs no further step.
  if (road != SpeechRoad::present && !tools::ready_whisper(settings)) {
    // Starts as a successful false, so the download road passes the error check and goes on to the
    // archive. `!brewed` asks whether running Homebrew failed, `!*brewed` whether the formula was
    // not installed.
    util::Result<bool> brewed = false;
    if (road == SpeechRoad::homebrew) brewed = try_brew(settings, "whisper-cpp");
    if (!brewed) return std::move(brewed).take_error();
    // Homebrew did not deliver a working program and the archive has no known digest. The download
    // road cannot end here, because speech_road picks it only for a pinned archive; the sentence
    // may therefore speak of Homebrew.
    if ((!*brewed || !tools::ready_whisper(settings)) && !pinned(settings, tools::Source::whisper_cli_archive))
      return util::err(kWhisperByHand);
    if (!*brewed || !tools::ready_whisper(settings)) {
      auto bin = tools::lirvex_bin_dir();
      if (!bin) return std::move(bin).take_error();
      const fs::path archive = *bin / "whisper-cli-linux-x86_64.zip";
      if (auto r = download_to(settings, archive, tools::Source::whisper_cli_archive); !r) return r;
      if (auto r = unzip_into(archive, *bin); !r) return r;
      std::error_code ec;
      fs::remove(archive, ec);
      // The archive may hold the program in a subfolder, so the tree is searched instead of
      // relying on one path.
      if (auto found = find_named::walk(*bin)) {
        if (auto r = tools::make_executable(*found); !r) return r;
        // A program found deeper in the tree is also copied to the top of bin, replacing an
        // earlier copy there.
        if (found->parent_path() != *bin) {
          const fs::path copy = *bin / "whisper-cli";
          fs::copy_file(*found, copy, fs::copy_options::overwrite_existing, ec);
          if (auto r = tools::make_executable(copy); !r) return r;
        }
      }
      // Looks only at entries directly in bin. For "libwhisper.so.1" extension() is ".1", which is
      // why the name is searched for ".so." as well.
      fs::directory_iterator it(*bin, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // Shared libraries carry a version after ".so" ("libwhisper.so.1").
        if (it->path().extension() == ".so" || name.find(".so.") != std::string::npos) {
          if (auto r = tools::make_executable(it->path()); !r) return r;
        }
      }
      // Files in place are no proof of success: the program has to pass the same check that
      // speech_road uses.
      if (!tools::ready_whisper(settings))
        return util::err("Downloaded whisper-cli but it was not detected. Reopen Lirvex, or put whisper-cli on PATH "
                         "and click Install again.");
    }
  }
  return {};
}

// The speech model of the road taken, fetched once and checked against its digests. It comes first: the system's
// packages are worth installing only once speech can be had.
util::Status fetch_speech_model(const tools::Settings& settings, Reporter& report, SpeechRoad road) {
  // Each road has its own model: the runtime's from settings.speech_model, or ggml-base.en.bin for
  // whisper-cli. A model already there returns before any step, so no download phase is shown for
  // it.
  if (road == SpeechRoad::onnx) {
    const speech::ModelSource& source = settings.speech_model;
    if (speech::model_present(source)) return {};
    report.step(InstallPhase::downloading, 5);
    if (auto r = speech::ensure_model(source); !r)
      return download_failure(report, "speech model", std::move(r).take_error());
    return {};
  }
  if (tools::speech_model_present()) return {};
  auto models = tools::lirvex_models_dir();
  if (!models) return std::move(models).take_error();
  report.step(InstallPhase::downloading, 5);
  // The by-hand hint goes along on this road only, because the file it names is the one
  // whisper-cli reads.
  if (auto r = tools::ensure_file(*models / "ggml-base.en.bin", settings.download_source(tools::Source::whisper_model));
      !r)
    return download_failure(report, "speech model", std::move(r).take_error(), kModelByHand);
  return {};
}

// The order matters: choose the speech road, fetch its model, install system packages, settle
// ffmpeg, then whisper-cli, then the optional YouTube helper. A missing road or a failed model
// download thus ends the install before the package manager is started. The bar stands at 5 for
// the model, runs from 10 to 39 during the packages, and then goes to 40 for whisper-cli, 90 and
// 100.
util::Status install_video(const tools::Settings& settings, Reporter& report,
                           platform::PackageInstaller* packages) {
  const SpeechRoad road = speech_road(settings);
  if (road == SpeechRoad::none) return util::err(kNoSpeechRoad);
  if (auto r = fetch_speech_model(settings, report, road); !r) return r;
  report.step(InstallPhase::installing, 10);
  // ffmpeg and the YouTube helper in one transaction, so the user is asked once.
  std::vector<std::string> wanted;
  if (!tools::ready_ffmpeg(settings)) wanted.push_back("ffmpeg");
  if (!tools::lookup_tool(settings, "yt-dlp", tools::kYtDlpCandidates)) wanted.push_back("yt-dlp");
  // Read below only where a transaction is expected to have run: `wanted` is empty only if ffmpeg
  // was ready, and the log line further down first checks that yt-dlp was asked for.
  platform::InstallResult system;
  if (!wanted.empty()) {
    system = system_install(packages, wanted, report, 10, 40);
    // The helper is optional: an archive without it must not hold ffmpeg back.
    if (!system.ok() && system.error_kind() == ErrorKind::invalid_input && wanted.size() == 2) {
      // A size of 2 means both were asked for; repeating a request for ffmpeg alone would change
      // nothing. `wanted` is narrowed too, so a later failure text names only what was tried last.
      wanted = {"ffmpeg"};
      system = system_install(packages, wanted, report, 10, 40);
    }
    settings.forget_lookups();
  }
  // The working program decides, not the package result: when only yt-dlp could not be installed,
  // the video install goes on.
  if (!tools::ready_ffmpeg(settings)) {
    // Packages that installed without leaving a working ffmpeg end the install here; Homebrew and
    // the download below are for a transaction that failed.
    if (system.ok())
      return report.fail("Video & audio was installed but ffmpeg does not start.",
                         "Run " + apt_command({"ffmpeg"}) + " in a terminal to see why, then click Install again.");
    bool brewed = false;
    if (system.error_kind() == ErrorKind::not_found) {
      auto tried = try_brew(settings, "ffmpeg");
      if (!tried) return std::move(tried).take_error();
      brewed = *tried;
    }
    // The pinned download is the last road. It is not taken after a refusal: the user did not
    // authorize the install, and package_failure below says so.
    if ((!brewed || !tools::ready_ffmpeg(settings)) && system.error_kind() != ErrorKind::refused &&
        pinned(settings, tools::Source::ffmpeg)) {
      auto bin = tools::lirvex_bin_dir();
      if (!bin) return std::move(bin).take_error();
      const fs::path dest = *bin / "ffmpeg";
      // A file already there is kept and not fetched again. If it does not work, the check below
      // fails the install with the package manager's reason.
      if (!is_file(dest)) {
        report.step(InstallPhase::downloading, 10);
        if (auto r = download_to(settings, dest, tools::Source::ffmpeg); !r) return r;
        if (auto r = tools::make_executable(dest); !r) return r;
        if (!is_file(dest)) return util::err("ffmpeg download did not produce a binary");
      }
    }
    if (!tools::ready_ffmpeg(settings)) return package_failure(report, system, "Video & audio", wanted);
  }
  // On the onnx road the application's own runtime does the transcription, so no separate speech
  // program is installed.
  if (road != SpeechRoad::onnx) {
    if (auto r = install_whisper_cli(settings, report, road); !r) return r;
  }
  report.step(InstallPhase::installing, 90);
  // Optional: a missing helper leaves the install a success; the YouTube row then says what is missing.
  if (auto yt = tools::ensure_yt_dlp(settings); !yt) {
    // After the retry with ffmpeg alone, `wanted` no longer holds yt-dlp and `system` speaks for
    // ffmpeg only, so the helper's own error is logged. If yt-dlp was part of the last transaction
    // and that failed, the package manager's text is the reason.
    const bool asked = std::find(wanted.begin(), wanted.end(), "yt-dlp") != wanted.end();
    const std::string why = asked && !system.ok() ? system.error() : yt.error();
    util::log::write("features", "YouTube download helper not added: " + why);
  }
  report.step(InstallPhase::installing, 100);
  // Asks the same question as the public video_ready, so an install is not called a success while
  // the rest of the application would see the feature as not ready.
  if (!tools::video_ready(settings))
    return util::err("Install finished but tools were not detected. Run " + apt_command({"ffmpeg"}) +
                     ", or put ffmpeg and whisper-cli on PATH.");
  return {};
}

}  // namespace

std::string to_json(const FeatureInfo& f) {
  util::OrderedJson j;
  j["id"] = f.id;
  j["name"] = f.name;
  j["description"] = f.description;
  j["size_label"] = f.size_label;
  j["included"] = f.included;
  j["installed"] = f.installed;
  j["ready"] = f.ready;
  j["detail"] = f.detail;
  j["how"] = f.how;
  return util::json_dump(j);
}

std::string progress_json(const ProgressEvent& e) {
  util::OrderedJson j;
  j["id"] = e.id;
  j["message"] = e.message;
  j["percent"] = e.percent;
  j["phase"] = platform::phase_name(e.phase);
  // Steps leave this key out and Reporter::failed sets it, so its presence marks the last event of
  // a failed install.
  if (e.detail) j["detail"] = *e.detail;
  return util::json_dump(j);
}

bool video_ready(const tools::Settings& settings) { return tools::video_ready(settings); }

// Finding the program is not enough: it is run with --version, so a tesseract that is there but
// cannot start counts as not ready.
bool ocr_ready(const tools::Settings& settings) {
  auto p = tools::find_tesseract(settings);
  return p && tools::tool_answers(settings, *p, {"--version"});
}

std::vector<FeatureInfo> list_features(const tools::Settings& settings) {
  // Each part of "Video & audio" on its own, so the detail can say what is missing.
  const bool ffmpeg = tools::ready_ffmpeg(settings).has_value();
  const bool whisper = tools::ready_whisper(settings).has_value();
  const bool model = tools::speech_model_present();
  const bool onnx_model = speech::model_present(settings.speech_model);
  // Both ways to speech need ffmpeg. whisper-cli also needs its ggml model, while the runtime's
  // model is enough alone: with ffmpeg and whisper-cli present but neither model on disk, this is
  // false.
  const bool video = ffmpeg && ((whisper && model) || onnx_model);
  const bool ocr = ocr_ready(settings);
  const bool vision = indexer::media::vlm::vision_ready();
  // Looked up only when video works, because the YouTube texts below depend on it only then.
  const bool yt_dlp = video && tools::lookup_tool(settings, "yt-dlp", tools::kYtDlpCandidates).has_value();
  std::string video_detail = "Install once. After that it works offline. English speech only.";
  std::string video_how;
  const speech::ModelSource& onnx = settings.speech_model;
  // As in speech_road, a working whisper-cli comes before the runtime's model, even if its own
  // ggml model is still missing. Unlike onnx_road, this test does not initialize the runtime.
  const bool onnx_row = !whisper && (onnx.pinned() || onnx_model);
  if (onnx_row) {
    if (!ffmpeg) video_detail += " Install adds ffmpeg from the system's packages.";
    if (!onnx_model) video_detail += " The English speech model (" + onnx.size_label + ") downloads during Install.";
    video_how += "Speech is turned into text on this computer by the Whisper tiny.en model, run by the same "
                 "runtime as the sentence model; it downloads into ~/.lirvex/models/speech.";
  } else if (!whisper) {
    video_detail += " The speech program is not in Debian's packages: Install gets it through Homebrew on Linux, "
                    "and without Homebrew it installs nothing.";
    video_how += "Speech is turned into text by whisper-cli (whisper.cpp). Install uses Homebrew on Linux when it is "
                 "there; otherwise build whisper.cpp and put whisper-cli on PATH or in ~/.lirvex/bin.";
  }
  // The space is added only when text comes before it. With whisper-cli there but its model and
  // ffmpeg missing, the model sentence opens the text and the ffmpeg sentence follows after a
  // space.
  if (!onnx_row && !model)
    video_how += std::string(video_how.empty() ? "" : " ") +
                 "The English speech model ggml-base.en.bin (about 140 MB) downloads during Install into "
                 "~/.lirvex/models; you may put it there yourself.";
  if (!ffmpeg) video_how += std::string(video_how.empty() ? "" : " ") + "Sound is read with ffmpeg (Debian package ffmpeg).";
  std::string youtube_detail = "Captions work now. Install Video & audio for download + transcript on this computer.";
  std::string youtube_how;
  if (video) {
    youtube_detail = yt_dlp ? "Ready. Links can use captions or a full local video download when possible."
                            : "Captions work now. Video downloads need one more helper, which was not added: "
                              "see How below.";
    if (!yt_dlp) youtube_how = "Video downloads use yt-dlp (Debian package yt-dlp): `sudo apt install yt-dlp`.";
  }
  // Values are matched to FeatureInfo by position, so a field inserted in the middle of that
  // struct shifts the rows here. The first three features are built in and always ready; for the
  // other three `installed` and `ready` carry the same probed value.
  return {
      {"documents", "Documents", "Drop in PDFs, Word files, or notes. They become searchable on this computer.",
       "Included", true, true, true, "Already in the app. Nothing to download.", ""},
      {"youtube", "YouTube",
       "Paste a video link. We save captions so you can search what was said. With Video & audio installed, we also "
       "download the file for a fuller local transcript.",
       "Included", true, true, true, youtube_detail, youtube_how},
      {"url", "Web pages", "Paste a page link. We save the writing so you can search it later.", "Included", true, true,
       true, "Already in the app. Needs the internet once per page.", ""},
      {"video", "Video & audio",
       "Hear English speech in your videos and recordings, then search the words. Also unlocks fuller YouTube imports "
       "(download + transcript).",
       // Measured on Debian 12: ffmpeg and yt-dlp with what they pull in, plus the speech model of the road.
       onnx_row ? "About 130 MB download, 300 MB on disk" : "About 230 MB download, 400 MB on disk", false, video, video,
       video ? "Ready. New videos get a written transcript; YouTube links can download the file too." : video_detail,
       video ? "" : video_how},
      {"ocr", "Text in images", "Read words from screenshots and photos so you can search them too.",
       "About 8 MB download, 24 MB on disk",
       false, ocr, ocr,
       ocr ? "Ready. New screenshots and photos get their text saved."
           : "Install once. After that, drop a screenshot and the words become searchable.",
       ocr ? "" : "Words are read with Tesseract (Debian packages tesseract-ocr and tesseract-ocr-eng)."},
      {"vision", "What's in a photo", "Describe the picture: people, objects, the scene. Not only the words on it.",
       "About 1 to 2 GB", false, vision, vision,
       vision ? "Ready. New photos get a short description on this computer. Nothing is sent away."
              : "Big one-time download. Stays on this computer.", ""},
  };
}

// A routine's failure is sent as the last event and then returned. An unknown id returns at once,
// without any event.
util::Result<std::vector<FeatureInfo>> install_feature(const tools::Settings& settings, const std::string& id,
                                                       const ProgressSink& progress,
                                                       platform::PackageInstaller* packages) {
  // The machine may have changed since the helpers were last looked up (a program installed by hand).
  settings.forget_lookups();
  Reporter report(progress, id);
  // Starts as success, so the built-in features pass through the empty branch below and simply get
  // the current list.
  util::Status done;
  if (id == "documents" || id == "youtube" || id == "url") {
  } else if (id == "ocr") {
    done = install_ocr(settings, report, packages);
  } else if (id == "video") {
    done = install_video(settings, report, packages);
  } else if (id == "vision") {
    // The pack's own message is dropped, since Reporter names the phase itself. Below 100 the
    // phase is downloading, and 100 switches it to installing.
    done = indexer::media::vlm::install_vision_pack(settings, [&](const std::string&, int percent) {
      report.step(percent < 100 ? InstallPhase::downloading : InstallPhase::installing, percent);
    });
  } else {
    return util::err("Unknown feature: " + id, ErrorKind::invalid_input);
  }
  // The indexer shares these settings: its next lookups see what the install added.
  settings.forget_lookups();
  if (!done) {
    report.failed(done.error());
    return std::move(done).take_error();
  }
  return list_features(settings);
}

// Has three outcomes: an error when brew could not be run, false when it is missing or the
// formula's install failed, true when it exited with success. Callers still probe the tool before
// they rely on it.
util::Result<bool> try_brew(const tools::Settings& settings, const std::string& formula) {
  const std::optional<fs::path> brew = find_brew(settings);
  if (!brew) return false;
  util::process::Options options;
  // Keeps the run to the formula itself: no update of Homebrew beforehand and no cleanup of other
  // formulas afterwards.
  options.env = {{"HOMEBREW_NO_AUTO_UPDATE", "1"}, {"HOMEBREW_NO_ANALYTICS", "1"}, {"HOMEBREW_NO_INSTALL_CLEANUP", "1"}};
  options.pass_to_stderr = true;
  auto out = tools::run_helper(settings, tools::Helper::brew, {brew->native(), "install", formula}, options);
  // Done after a failed run too, because an install that broke off may still have changed the
  // machine.
  settings.forget_lookups();
  if (!out) return util::err("Failed to run Homebrew: " + out.error());
  return out->success();
}

util::Status unzip_into(const fs::path& archive, const fs::path& folder) { return util::zip::extract(archive, folder); }

namespace find_named {
std::optional<fs::path> walk(const fs::path& folder) {
  std::error_code ec;
  // A folder that cannot be read ends its loop quietly and counts as holding no match, and the
  // search goes on with its siblings. A folder named whisper-cli is entered, not returned.
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (fs::is_directory(fs::symlink_status(it->path(), e2))) {  // links are not followed: no loops
      if (auto found = walk(it->path())) return found;
    } else if (it->path().filename() == "whisper-cli") {
      return it->path();
    }
  }
  return std::nullopt;
}
}  // namespace find_named

}  // namespace features
