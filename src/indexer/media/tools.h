// indexer::media::tools: where helper programs (ffmpeg, whisper-cli, tesseract, ...) are found, and the
// home-folder places for downloaded tools and models.
#pragma once

#include "indexer/media/speech.h"
#include "util/process.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace indexer::media::tools {

// Fixed places tried after the home folder's "bin" and the search path.
extern const std::vector<std::filesystem::path> kFfmpegCandidates;
extern const std::vector<std::filesystem::path> kFfprobeCandidates;
extern const std::vector<std::filesystem::path> kYtDlpCandidates;
extern const std::vector<std::filesystem::path> kWhisperCliCandidates;
extern const std::vector<std::filesystem::path> kWhisperCandidates;
extern const std::vector<std::filesystem::path> kTesseractCandidates;

enum class Helper { ffmpeg, whisper, tesseract, python, brew, which, probe, yt_dlp };

enum class Source { whisper_model, yt_dlp, ffmpeg, whisper_cli_archive };
struct DownloadSource {
  std::string label;
  std::string url;
  std::string sha256;  // lower-case hex; empty: no verified digest, the file is never downloaded
};
// Where each downloadable file comes from in this build, with its pinned digest.
std::map<Source, DownloadSource> pinned_download_sources();
// The speech model that runs on the application's own ONNX Runtime where whisper-cli cannot be had.
speech::ModelSource pinned_speech_model();
// The picture model repository's reviewed code revision (a build setting); an empty one stops the install.
std::string reviewed_vision_revision();

// What `which` answered, per program name, for the life of one settings object (one start of the application):
// lookups on the indexer worker then run no child process per file. A copy starts empty.
class LookupCache {
 public:
  LookupCache() = default;
  LookupCache(const LookupCache&) {}
  LookupCache& operator=(const LookupCache&) {
    forget();
    return *this;
  }
  // Outer absent: not asked yet (or the answer was a file that has gone since).
  std::optional<std::optional<std::filesystem::path>> find(const std::string& name) const;
  void keep(const std::string& name, const std::optional<std::filesystem::path>& answer);
  void forget();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::filesystem::path>> answers_;
};

// Where helpers are looked for, how long each may run, where downloads come from. The defaults are the
// application's; tests make their own (a folder of fake programs, a short limit, a local host). Made once by
// whoever starts the application and only read afterwards.
struct Settings {
  // Every fixed candidate place re-rooted under this folder; absent: the real places.
  std::optional<std::filesystem::path> candidate_root;
  // Limits in place of a helper's constant. Only the helper a test makes hang gets one, so a real program
  // on a slow machine is never cut short by a test's limit.
  std::map<Helper, std::chrono::milliseconds> time_limits;
  std::map<Source, DownloadSource> downloads = pinned_download_sources();
  speech::ModelSource speech_model = pinned_speech_model();
  std::string vision_revision = reviewed_vision_revision();
  mutable LookupCache lookups;

  // Helpers are looked up anew from here on (a feature install changed what is on the machine).
  void forget_lookups() const { lookups.forget(); }
  // A fixed place as the lookups see it.
  std::filesystem::path fixed_place(const std::filesystem::path& place) const;
  std::chrono::milliseconds time_limit(Helper helper) const;
  const DownloadSource& download_source(Source source) const;
};
using SettingsPtr = std::shared_ptr<const Settings>;

// The home folder's "bin" and "models", created on every call.
util::Result<std::filesystem::path> lirvex_bin_dir();
util::Result<std::filesystem::path> lirvex_models_dir();

// First line of `which name`, trimmed; absent when it fails or prints nothing.
std::optional<std::filesystem::path> which(const Settings& settings, const std::string& name);

// "bin" (exact name, then the same name in other ASCII case), the search path, then the candidates.
std::optional<std::filesystem::path> lookup_tool(const Settings& settings, const std::string& name,
                                                 const std::vector<std::filesystem::path>& candidates);

util::Result<std::filesystem::path> find_ffmpeg(const Settings& settings);
util::Result<std::filesystem::path> find_yt_dlp(const Settings& settings);
util::Result<std::filesystem::path> find_whisper_cli(const Settings& settings);
// Absent when tesseract is nowhere to be found.
std::optional<std::filesystem::path> find_tesseract(const Settings& settings);
inline constexpr const char* kTesseractMissing = "tesseract not found. Open Features and install Text in images.";

// "Installed" means the program starts and answers its version or help question; the answer is kept per
// path and file change time, so the per-file checks on the indexer worker stay cheap.
bool tool_answers(const Settings& settings, const std::filesystem::path& program,
                  const std::vector<std::string>& question);

// ---- running helpers
// Each helper run has a limit of its own, so a hung program cannot stall the indexer worker for ever.
inline constexpr std::chrono::minutes kFfmpegTimeLimit{30};
inline constexpr std::chrono::minutes kWhisperTimeLimit{120};
inline constexpr std::chrono::minutes kTesseractTimeLimit{2};
inline constexpr std::chrono::minutes kPythonTimeLimit{60};  // pip installs and the model download
inline constexpr std::chrono::minutes kBrewTimeLimit{60};
inline constexpr std::chrono::seconds kWhichTimeLimit{10};
inline constexpr std::chrono::seconds kProbeTimeLimit{20};  // a version or help question
inline constexpr std::chrono::minutes kYtDlpTimeLimit{60};  // one video's download, with its merge

// Runs a helper under its time limit. "Cannot be started" keeps the system's error text; running out of
// time is the error "{name} timed out after {limit}".
util::Result<util::process::Output> run_helper(const Settings& settings, Helper helper,
                                               const std::vector<std::string>& argv,
                                               util::process::Options options = {});
std::string timed_out_text(const Settings& settings, Helper helper);
// Runs of media helpers (ffmpeg, whisper-cli, tesseract, the picture model) on this thread that could not
// start, ran out of time or were killed: a note made meanwhile lacks what they would have given.
uint64_t helper_failures_on_this_thread();

// ---- downloads

// Lower-case hex SHA-256 of a file's bytes; empty when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// The destination with its last extension replaced by "download" (added when there is none).
std::filesystem::path temporary_download_path(const std::filesystem::path& destination);

struct DownloadRules {
  uint64_t trusted_size = 1'000'000;  // a destination larger than this is kept as it is
  bool metadata_error_fails = true;   // else an unreadable destination is simply downloaded again
  const char* tag = "media";          // diagnostic lines' component tag
};
// Streams the source into the temporary name, checks its digest and renames it into place.
util::Status download(const std::filesystem::path& destination, const DownloadSource& source,
                      const DownloadRules& rules);
util::Status ensure_file(const std::filesystem::path& destination, const DownloadSource& source);
util::Result<std::filesystem::path> ensure_yt_dlp(const Settings& settings);
// Mode 0755 after reading the file's metadata; the system's error text on failure.
util::Status make_executable(const std::filesystem::path& path);

// ffmpeg / whisper-cli when found and answering their version or help question.
std::optional<std::filesystem::path> ready_ffmpeg(const Settings& settings);
std::optional<std::filesystem::path> ready_whisper(const Settings& settings);
// True when audio and video can be transcribed: ffmpeg is found and answers, and either whisper-cli answers and
// the English speech model ("ggml-base.en.bin" in the models folder) is a file of more than 1,000,000 bytes, or
// the speech model for the ONNX Runtime is in place.
bool video_ready(const Settings& settings);
// whisper-cli answers and its model is in place: that road is taken before the ONNX Runtime's.
bool whisper_cli_road(const Settings& settings);
// The English speech model ("ggml-base.en.bin" in the models folder) is a file of more than 1,000,000 bytes.
bool speech_model_present();

}  // namespace indexer::media::tools
