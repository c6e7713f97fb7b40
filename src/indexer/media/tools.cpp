/*
 * Finds the outside programs the media code needs, runs them under time limits and downloads files
 * against pinned digests. A lookup goes from the home's bin folder through a cached answer of
 * which to the fixed candidates; the readiness checks then start the program to see that it
 * answers. Both steps run their child processes through run_helper, which sets the limit, counts
 * failures per thread and turns a timeout into an error. LookupCache belongs to one Settings and
 * can be emptied, while the answers of tool_answers are shared by the whole process under their
 * own mutex.
 */
#include "indexer/media/tools.h"

#include "account/home.h"
#include "util/ascii_case.h"
#include "util/digest.h"
#include "util/http.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/process.h"
#include "util/unicode_text.h"


#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace indexer::media::tools {

// Debian's own places; Linuxbrew's prefix where a user has it.
const std::vector<fs::path> kFfmpegCandidates = {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg",
                                                 "/home/linuxbrew/.linuxbrew/bin/ffmpeg"};
const std::vector<fs::path> kFfprobeCandidates = {"/usr/local/bin/ffprobe", "/usr/bin/ffprobe",
                                                  "/home/linuxbrew/.linuxbrew/bin/ffprobe"};
const std::vector<fs::path> kYtDlpCandidates = {"/usr/local/bin/yt-dlp", "/usr/bin/yt-dlp",
                                                "/home/linuxbrew/.linuxbrew/bin/yt-dlp"};
const std::vector<fs::path> kWhisperCliCandidates = {"/usr/local/bin/whisper-cli", "/usr/bin/whisper-cli",
                                                     "/home/linuxbrew/.linuxbrew/bin/whisper-cli"};
const std::vector<fs::path> kWhisperCandidates = {"/usr/local/bin/whisper", "/usr/bin/whisper",
                                                  "/home/linuxbrew/.linuxbrew/bin/whisper"};
const std::vector<fs::path> kTesseractCandidates = {"/usr/local/bin/tesseract", "/usr/bin/tesseract",
                                                    "/home/linuxbrew/.linuxbrew/bin/tesseract"};

namespace {

// A folder that already exists is no error for create_directories, so callers can ask for the path
// again before each use.
util::Result<fs::path> home_subdir(const char* name) {
  fs::path dir = account::lirvex_home() / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::err(ec.message());
  return dir;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// relative_path drops the leading slash; joining an absolute path would discard the root instead.
// With the root /tmp/t, /usr/bin/ffmpeg becomes /tmp/t/usr/bin/ffmpeg.
fs::path Settings::fixed_place(const fs::path& place) const {
  return candidate_root ? *candidate_root / place.relative_path() : place;
}

// at throws std::out_of_range for a source missing from the map, so a Settings with its own
// downloads must list those it will be asked for.
const DownloadSource& Settings::download_source(Source source) const { return downloads.at(source); }

util::Result<fs::path> lirvex_bin_dir() { return home_subdir("bin"); }
util::Result<fs::path> lirvex_models_dir() { return home_subdir("models"); }

// The outer optional says whether an answer is held, the inner one what it was. A remembered "not
// found" is returned as such until forget, while a remembered path is checked on disk again, so a
// removed program leads to a new question.
std::optional<std::optional<fs::path>> LookupCache::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(name);
  if (it == answers_.end()) return std::nullopt;
  if (it->second && !is_file(*it->second)) return std::nullopt;
  return it->second;
}

void LookupCache::keep(const std::string& name, const std::optional<fs::path>& answer) {
  std::lock_guard lock(mutex_);
  answers_[name] = answer;
}

void LookupCache::forget() {
  std::lock_guard lock(mutex_);
  answers_.clear();
}

namespace {

// A failed start, a timeout and a non-zero exit all read as "not found". Only the first line
// counts, less a trailing carriage return and surrounding blanks.
std::optional<fs::path> ask_which(const Settings& settings, const std::string& name) {
  auto out = run_helper(settings, Helper::which, {"which", name});
  if (!out || !out->success()) return std::nullopt;
  std::string text = util::lossy_utf8(out->out);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string_view trimmed = util::trim(line);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(trimmed);
}

}  // namespace

// The cache lock is not held while the child process runs, so two threads may ask for the same
// name at once; each stores its answer and the later one stays. Misses are stored as well, which
// spares a process per lookup for a program that is not installed.
std::optional<fs::path> which(const Settings& settings, const std::string& name) {
  if (auto known = settings.lookups.find(name)) return *known;
  auto found = ask_which(settings, name);
  settings.lookups.keep(name, found);
  return found;
}

std::optional<fs::path> lookup_tool(const Settings& settings, const std::string& name,
                                    const std::vector<fs::path>& candidates) {
  // The bin folder is read afresh on each call, ahead of the cached answer, so a program just
  // downloaded there is found even when an earlier miss is still remembered. If the folder cannot
  // be made, the search goes on without it.
  if (auto bin = lirvex_bin_dir()) {
    if (is_file(*bin / name)) return *bin / name;
    std::error_code ec;
    fs::directory_iterator it(*bin, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Reached only when the exact name is absent: an entry named FFMPEG then serves for ffmpeg.
      // Names that are not valid UTF-8 are passed over, and among several matches the directory's
      // own order decides.
      const std::string entry = it->path().filename().native();
      if (util::is_valid_utf8(entry) && util::equal_ignoring_ascii_case(entry, name) && is_file(it->path()))
        return it->path();
    }
  }
  if (auto found = which(settings, name)) return found;
  for (const auto& c : candidates)
    if (const fs::path place = settings.fixed_place(c); is_file(place)) return place;
  return std::nullopt;
}

util::Result<fs::path> find_ffmpeg(const Settings& settings) {
  if (auto p = lookup_tool(settings, "ffmpeg", kFfmpegCandidates)) return *p;
  return util::err("ffmpeg is required for video transcription. Open Features and install Video & audio.");
}

util::Result<fs::path> find_yt_dlp(const Settings& settings) {
  if (auto p = lookup_tool(settings, "yt-dlp", kYtDlpCandidates)) return *p;
  return util::err("yt-dlp not found. Open Features and install Video & audio (adds YouTube download).");
}

std::optional<fs::path> find_tesseract(const Settings& settings) {
  return lookup_tool(settings, "tesseract", kTesseractCandidates);
}

// Two program names are accepted; whisper is looked for only when whisper-cli is found in none of
// its places.
util::Result<fs::path> find_whisper_cli(const Settings& settings) {
  if (auto p = lookup_tool(settings, "whisper-cli", kWhisperCliCandidates)) return *p;
  if (auto p = lookup_tool(settings, "whisper", kWhisperCandidates)) return *p;
  return util::err("whisper-cli not found. Open Features and install Video & audio transcription.");
}

// ---------------------------------------------------------------- tool answers

namespace {

// Identifies one question to one state of a program file. Replacing the program changes its time
// or size and so makes a new key, which is why old answers need no clearing. The defaulted
// comparison gives the order std::map needs.
struct AnswerKey {
  std::string path;
  std::string question;
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  auto operator<=>(const AnswerKey&) const = default;
};

std::mutex g_answers_mutex;
// Built on first use. Hold g_answers_mutex for as long as the returned map is in use.
std::map<AnswerKey, bool>& answers() {
  static std::map<AnswerKey, bool> m;
  return m;
}

}  // namespace

bool tool_answers(const Settings& settings, const fs::path& program, const std::vector<std::string>& question) {
  // stat follows symbolic links, so a link's key carries its target's time and size and changes
  // when the target is replaced. A path that cannot be read is answered with false and not
  // remembered.
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return false;
  AnswerKey key{program.native(), "", static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                static_cast<uint64_t>(st.st_size)};
  // The newline after each argument keeps their borders in the key: {"a", "b"} and {"ab"} give
  // different text.
  for (const auto& q : question) key.question += q + '\n';
  {
    // The lock is released before the program is started, so a slow one does not hold up questions
    // about others. Two threads may then ask the same thing at once, which costs only a second
    // run.
    std::lock_guard lock(g_answers_mutex);
    if (auto it = answers().find(key); it != answers().end()) return it->second;
  }
  std::vector<std::string> argv{program.native()};
  argv.insert(argv.end(), question.begin(), question.end());
  auto out = run_helper(settings, Helper::probe, argv);
  // A program that cannot start or runs out of time is remembered as a "no", just like one that
  // exits with an error.
  const bool ok = out && out->success();
  std::lock_guard lock(g_answers_mutex);
  answers()[key] = ok;
  return ok;
}

// ---------------------------------------------------------------- time limits

namespace {
const char* helper_name(Helper helper) {
  switch (helper) {
    case Helper::ffmpeg: return "ffmpeg";
    case Helper::whisper: return "whisper-cli";
    case Helper::tesseract: return "tesseract";
    case Helper::python: return "python";
    case Helper::brew: return "Homebrew";
    case Helper::which: return "which";
    case Helper::probe: return "helper";
    case Helper::yt_dlp: return "yt-dlp";
  }
  return "helper";
}

// Used when Settings holds no limit of its own for the helper. The return after the switch covers
// values outside the enum with the shortest of the limits.
std::chrono::milliseconds default_limit(Helper helper) {
  switch (helper) {
    case Helper::ffmpeg: return kFfmpegTimeLimit;
    case Helper::whisper: return kWhisperTimeLimit;
    case Helper::tesseract: return kTesseractTimeLimit;
    case Helper::python: return kPythonTimeLimit;
    case Helper::brew: return kBrewTimeLimit;
    case Helper::which: return kWhichTimeLimit;
    case Helper::probe: return kProbeTimeLimit;
    case Helper::yt_dlp: return kYtDlpTimeLimit;
  }
  return kWhichTimeLimit;
}

// Picks the largest unit that divides the limit evenly: 120,000 ms reads "2 minutes", 90,000 ms
// "90 seconds" and 1,500 ms "1500 milliseconds".
std::string limit_text(std::chrono::milliseconds ms) {
  if (ms.count() % 60'000 == 0) return std::to_string(ms.count() / 60'000) + " minutes";
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " seconds";
  return std::to_string(ms.count()) + " milliseconds";
}
}  // namespace

std::chrono::milliseconds Settings::time_limit(Helper helper) const {
  auto it = time_limits.find(helper);
  return it != time_limits.end() ? it->second : default_limit(helper);
}

std::string timed_out_text(const Settings& settings, Helper helper) {
  return std::string(helper_name(helper)) + " timed out after " + limit_text(settings.time_limit(helper));
}

namespace {
// Only ever counts up; a caller compares the value before and after its work to learn whether a
// helper failed meanwhile. Being per thread, it is not disturbed by work going on elsewhere.
thread_local uint64_t t_helper_failures = 0;

// Lookups, probes and installs do not count, since no note's content comes from them. For the
// others, a program that exited by itself is no failure here even with an error code; its caller
// has the output to judge that.
bool counts_as_failure(Helper helper, const util::Result<util::process::Output>& out) {
  if (helper == Helper::which || helper == Helper::probe || helper == Helper::brew) return false;
  return !out || out->timed_out || !out->exited;
}
}  // namespace

uint64_t helper_failures_on_this_thread() { return t_helper_failures; }

util::Result<util::process::Output> run_helper(const Settings& settings, Helper helper,
                                               const std::vector<std::string>& argv, util::process::Options options) {
  // Replaces whatever limit the caller put in options; a different one has to come through
  // Settings::time_limits.
  options.time_limit = settings.time_limit(helper);
  // A program downloaded into "bin" finds the shared libraries that came with it there.
  if (auto bin = lirvex_bin_dir(); bin && !argv.empty() && fs::path(argv.front()).parent_path() == *bin) {
    const char* old = std::getenv("LD_LIBRARY_PATH");
    // The bin folder goes in front of the inherited search path. The colon is added only when
    // there is an old value, because the loader reads an empty entry as the current directory.
    options.env.emplace_back("LD_LIBRARY_PATH", bin->native() + (old && *old ? ":" + std::string(old) : ""));
  }
  auto out = util::process::run(argv, options);
  // Counted before the timeout becomes an error below, while the output can still tell how the run
  // ended.
  if (counts_as_failure(helper, out)) ++t_helper_failures;
  if (out && out->timed_out) {
    util::log::write("media", timed_out_text(settings, helper) + ": " + argv.front());
    return util::err(timed_out_text(settings, helper), util::ErrorKind::timed_out);
  }
  return out;
}

// ---------------------------------------------------------------- downloads

fs::path temporary_download_path(const fs::path& destination) {
  // Stays in the destination's folder, so the final rename does not cross file systems.
  // ggml-base.en.bin becomes ggml-base.en.download, and yt-dlp becomes yt-dlp.download.
  fs::path tmp = destination;
  return tmp.replace_extension("download");
}

namespace {

// Empty when the file cannot be read; an error only when no digest can be made at all.
util::Result<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  auto hash = util::digest::Hash::start(util::digest::Algorithm::Sha256);
  if (!hash) return std::move(hash).take_error();
  std::vector<char> buf(262'144);
  // The last read usually comes up short and sets the end-of-file state, yet still delivers bytes;
  // gcount tells how many, so the tail is hashed before the loop stops.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) hash->update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  auto digest = hash->finish();
  if (!digest) return std::move(digest).take_error();
  return util::digest::hex(*digest);
}

}  // namespace

// Here a failure to make a digest also comes back as an empty string; download uses file_sha256
// directly to keep that error's text.
std::string sha256_file(const fs::path& path) { return file_sha256(path).value_or(""); }

namespace {

std::string reason_phrase(long status) {
  auto phrase = util::http::reason_phrase(status);
  return std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
}

// A file written through stdio, closed when it leaves scope.
struct File {
  // Null means nothing is open. Copying is disabled because two owners would close the same stream
  // twice.
  std::FILE* f = nullptr;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};

}  // namespace

util::Status download(const fs::path& destination, const DownloadSource& source, const DownloadRules& rules) {
  std::error_code ec;
  // The size alone decides whether an existing file stays; a digest is compared only after a
  // fetch. With the default rules a file of 1,000,000 bytes is fetched again and one of 1,000,001
  // is kept.
  if (fs::is_regular_file(destination, ec)) {
    uint64_t size = fs::file_size(destination, ec);
    if (ec && rules.metadata_error_fails) return util::err(ec.message());
    // On failure file_size returns the largest possible value, so ec has to be checked before the
    // comparison.
    if (!ec && size > rules.trusted_size) return {};
  }
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return util::err(ec.message());
  }
  const std::string& label = source.label;
  if (source.sha256.empty())
    return util::err("Download failed (" + label + "): this build has no verified checksum for it.");
  util::log::write(rules.tag, "Downloading " + label + "\u2026");

  const fs::path tmp = temporary_download_path(destination);
  File out;
  std::string write_error;
  util::http::Request request;
  request.url = source.url;
  request.options.connect_timeout = std::chrono::seconds(600);
  request.options.stall_timeout = std::chrono::seconds(600);
  request.options.max_redirects = 10;
  request.options.max_body_bytes = util::http::kMaxFileBodyBytes;
  bool opened = false;
  // The file is opened at the first chunk, so a request that fails without a body creates none.
  // Opening with "wb" empties anything an earlier attempt left under the name. Returning false
  // reports the chunk as not taken, with the reason kept in write_error.
  request.sink = [&](std::string_view chunk) {
    if (!opened) {
      opened = true;
      out.f = std::fopen(tmp.c_str(), "wb");
      if (!out.f) {
        write_error = std::strerror(errno);
        return false;
      }
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), out.f) != chunk.size()) {
      write_error = std::strerror(errno);
      return false;
    }
    return true;
  };
  auto response = util::http::send(request);
  // Comes before the response check so that a disk error is reported in the system's words,
  // whatever send made of the refused chunk.
  if (!write_error.empty()) return util::err(write_error);
  if (!response) return util::err("Download failed (" + label + "): " + response.error(), response.error_kind());
  if (!response->success()) {
    // An error page is not the file: whatever of it reached the temporary name goes.
    out.close();
    if (opened) fs::remove(tmp, ec);
    return util::err("Download failed (" + label + "): HTTP " + reason_phrase(response->status));
  }
  if (!opened) {
    out.f = std::fopen(tmp.c_str(), "wb");  // an empty body still makes the temporary file
    if (!out.f) return util::err(std::strerror(errno));
  }
  // fclose writes out what stdio still buffers, so a full disk may show only here. The pointer is
  // cleared on both paths, since the stream is gone even after a failure and the destructor would
  // close it again.
  if (std::fclose(out.f) != 0) {
    out.f = nullptr;
    return util::err(std::strerror(errno));
  }
  out.f = nullptr;
  // Reads the file back from disk after the close, so the digest covers what was really stored. An
  // unreadable file yields an empty sum, which cannot match because an empty expected digest was
  // refused earlier.
  auto sum = file_sha256(tmp);
  if (!sum) {
    fs::remove(tmp, ec);
    return util::err("Download failed (" + label + "): " + sum.error());
  }
  if (*sum != util::ascii_lower(source.sha256)) {
    fs::remove(tmp, ec);
    return util::err("Download failed (" + label + "): the downloaded file did not match its expected checksum.",
                     util::ErrorKind::damaged);
  }
  // The destination gets its name only now, after the digest matched, and the rename replaces an
  // older file in one step; a reader sees the old file or the complete new one.
  fs::rename(tmp, destination, ec);
  if (ec) return util::err(ec.message());
  util::log::write(rules.tag, "Saved " + label + " \u2192 " + util::path_to_text(destination));
  return {};
}

util::Status ensure_file(const fs::path& destination, const DownloadSource& source) {
  return download(destination, source, DownloadRules{});
}

util::Status make_executable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return util::err(ec.message());
  // Replace sets exactly rwxr-xr-x instead of adding to the mode the file was created with.
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return util::err(ec.message());
  return {};
}

util::Result<fs::path> ensure_yt_dlp(const Settings& settings) {
  if (auto p = lookup_tool(settings, "yt-dlp", kYtDlpCandidates)) return *p;
  // Without a known digest nothing is fetched: the system's package or one the user put in place.
  const DownloadSource& source = settings.download_source(Source::yt_dlp);
  // The lookup above has just failed, so this call mainly supplies the error text that tells the
  // user what to install.
  if (source.sha256.empty()) return find_yt_dlp(settings);
  auto bin = lirvex_bin_dir();
  if (!bin) return std::move(bin).take_error();
  const fs::path dest = *bin / "yt-dlp";
  if (auto r = ensure_file(dest, source); !r) return std::move(r).take_error();
  // Has to follow the download, as a file made by fopen carries no execute permission.
  if (auto r = make_executable(dest); !r) return std::move(r).take_error();
  return find_yt_dlp(settings);
}

std::optional<fs::path> ready_ffmpeg(const Settings& settings) {
  auto p = lookup_tool(settings, "ffmpeg", kFfmpegCandidates);
  // The lookup shows only that a file is there; the question shows that it runs on this machine. A
  // repeated check costs a stat instead of a process while the file is unchanged.
  if (p && tool_answers(settings, *p, {"-version"})) return p;
  return std::nullopt;
}

std::optional<fs::path> ready_whisper(const Settings& settings) {
  auto p = find_whisper_cli(settings);
  if (p && tool_answers(settings, *p, {"--help"})) return *p;
  return std::nullopt;
}

bool whisper_cli_road(const Settings& settings) { return ready_whisper(settings) && speech_model_present(); }

bool video_ready(const Settings& settings) {
  // ffmpeg is needed on both roads and is checked first. The ONNX model's files are looked at only
  // when the whisper-cli road is closed.
  return ready_ffmpeg(settings) && (whisper_cli_road(settings) || speech::model_present(settings.speech_model));
}

bool speech_model_present() {
  auto models = lirvex_models_dir();
  if (!models) return false;
  std::error_code ec;
  fs::path model = *models / "ggml-base.en.bin";
  if (!fs::is_regular_file(model, ec)) return false;
  uint64_t size = fs::file_size(model, ec);
  // The size test turns away a stub or a download cut off early; ec is checked first because a
  // failed file_size would pass it.
  return !ec && size > 1'000'000;
}

}  // namespace indexer::media::tools
