/*
 * Turns a video id and its watch address into one video file in the vault. download_youtube_video
 * makes sure yt-dlp is there, sweeps out abandoned work folders, runs yt-dlp in a fresh private
 * folder and then looks for the finished file. When the streams were left apart it has ffmpeg join
 * them. The vault is touched only at the end: the result is copied in under a free name, and then
 * the fragments carrying the same id are removed, so a failure before that leaves the vault as it
 * was.
 */
#include "imports/youtube_download.h"

#include "imports/youtube.h"
#include "indexer/notes/processed.h"
#include "util/ascii_case.h"
#include "util/path_text.h"
#include "util/place_file.h"
#include "util/private_folder.h"
#include "util/process.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <initializer_list>

namespace fs = std::filesystem;

namespace imports::youtube {
namespace {

// The output template, the search for the finished file and the ffmpeg output all use this stem.
// pick_merged_file compares stems with it exactly, so the three have to change together.
constexpr const char* kYtDlpOutputStem = "video";
// No single video may fill the disk: yt-dlp stops a download that grows past this.
constexpr const char* kYtDlpMaxFileSize = "4G";

// A lower rank is preferred. Unknown extensions get 3, so they come last but can still be picked.
// Lower-casing makes ".MP4" rank like ".mp4".
int extension_rank(const fs::path& p) {
  const std::string ext = util::ascii_lower(util::path_to_text(p.extension()));
  if (ext == ".mp4") return 0;
  if (ext == ".mkv") return 1;
  if (ext == ".webm") return 2;
  return 3;
}

// The list holds extensions without the dot, which is added for the comparison: "mp4" matches
// "video.mp4" and "video.MP4".
bool has_extension(const fs::path& p, std::initializer_list<const char*> list) {
  const std::string ext = util::ascii_lower(util::path_to_text(p.extension()));
  return std::any_of(list.begin(), list.end(), [&](const char* e) { return ext == std::string(".") + e; });
}

}  // namespace

// A folder that cannot be opened gives an empty list, the same as an empty folder. The order is
// whatever the directory iterator yields, so callers cannot count on it.
std::vector<fs::path> list_download_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const auto& entry : it) {
    // The error code keeps an entry that cannot be examined from throwing; it is just left out.
    std::error_code e;
    if (entry.is_regular_file(e) && !e) files.push_back(entry.path());
  }
  return files;
}

// Only a stem equal to `base` counts: for "video", "video.webm" matches and "video.f137.mp4" does
// not, its stem being "video.f137". With both video.webm and video.mp4 present the ranks 2 and 0
// put the mp4 first. Equal ranks keep the order of `files`, because the sort is stable.
std::optional<fs::path> pick_merged_file(const std::vector<fs::path>& files, const std::string& base) {
  std::vector<fs::path> matches;
  for (const fs::path& f : files) {
    std::error_code ec;
    if (!fs::is_regular_file(f, ec) || indexer::processed::is_ytdlp_format_file(f)) continue;
    if (f.stem().native() == base) matches.push_back(f);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const fs::path& a, const fs::path& b) { return extension_rank(a) < extension_rank(b); });
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

// A file goes only when its name holds the bracketed id and it is also named like a yt-dlp format
// file, so a finished video with the same id stays. A vault that cannot be listed is left alone
// without an error.
void cleanup_ytdlp_fragments(const fs::path& vault, const std::string& id, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  if (ec) return;
  // The brackets stop one id from matching inside a longer one: "[abcdef]" is not found in
  // "[abcdefg]".
  const std::string marker = "[" + id + "]";
  for (const auto& entry : it) {
    const std::string raw = entry.path().filename().native();
    // A name that is not valid UTF-8 becomes empty; the marker has at least its two brackets, so
    // it is not found there and the file stays.
    const std::string name = util::is_valid_utf8(raw) ? raw : std::string();
    if (name.find(marker) == std::string::npos || !indexer::processed::is_ytdlp_format_file(entry.path())) continue;
    if (entry.path() == keep) continue;
    std::error_code e;
    // A failed removal is ignored, since by then the video itself is in place.
    fs::remove(entry.path(), e);
  }
}

// Uses the same prefix as the folders created below, so the sweep is limited to names this
// download code gives out.
void remove_stale_work_folders(const fs::path& temp) {
  util::remove_abandoned_private_folders(temp, kWorkFolderPrefix);
}

// `id` names the work folder and marks the fragments to clean up, while `base` is used only for
// the final name in the vault. Each step that fails returns its error at once.
util::Result<fs::path> download_youtube_video(const fs::path& vault, const std::string& id, const std::string& base,
                                              const std::string& watch, const indexer::media::tools::Settings& tools) {
  auto yt_dlp = indexer::media::tools::ensure_yt_dlp(tools);
  if (!yt_dlp.ok()) return std::move(yt_dlp).take_error();

  // A fresh private folder: nobody else can plant files or links in it, and the title never reaches
  // yt-dlp's output template (which would expand "%(...)" fields in it).
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return util::err(ec.message());
  // Locked from its creation on: a download running in it is never taken for one an ended process left.
  remove_stale_work_folders(temp);
  auto work = util::PrivateFolder::create(std::string(kWorkFolderPrefix) + id + "-", temp);
  if (!work.ok()) return std::move(work).take_error();

  // The format choices are split by "/" and tried from left to right: a single mp4 file up to 720
  // lines high, any single mp4, any single file up to 720, then separate video and audio streams,
  // then whatever is best. Single files come first because they need no merging.
  std::vector<std::string> argv = {yt_dlp->string(),
                                   "--no-playlist",
                                   "--no-mtime",
                                   "--no-part",
                                   "-f",
                                   "b[height<=720][ext=mp4]/b[ext=mp4]/b[height<=720]/bv*[height<=720]+ba/best",
                                   "--merge-output-format",
                                   "mp4",
                                   "-o",
                                   util::path_to_text(work->path() / (std::string(kYtDlpOutputStem) + ".%(ext)s")),
                                   watch};
  // ffmpeg is optional at this point, as a single-file format does without it. If it is not found,
  // yt-dlp may leave the streams apart, which the merge below deals with.
  if (auto ffmpeg = indexer::media::tools::lookup_tool(tools, "ffmpeg", indexer::media::tools::kFfmpegCandidates)) {
    argv.push_back("--ffmpeg-location");
    argv.push_back(util::path_to_text(*ffmpeg));
  }
  argv.push_back("--max-filesize");
  argv.push_back(kYtDlpMaxFileSize);
  util::process::Options run_options;
  run_options.pass_to_stderr = true;  // standard output belongs to the MCP mode
  // Under its time limit and in a group of its own: the ffmpeg it starts ends with it.
  auto run = indexer::media::tools::run_helper(tools, indexer::media::tools::Helper::yt_dlp, argv, run_options);
  if (!run.ok()) return util::err("Could not run yt-dlp: " + run.error());
  if (!run->success()) return util::err("yt-dlp could not download this video");

  const std::vector<fs::path> files = list_download_files(work->path());
  std::optional<fs::path> keep = pick_merged_file(files, kYtDlpOutputStem);
  if (!keep) {
    auto first_fragment = [&](std::initializer_list<const char*> exts) -> std::optional<fs::path> {
      for (const fs::path& f : files) {
        if (indexer::processed::is_ytdlp_format_file(f) && has_extension(f, exts)) return f;
      }
      return std::nullopt;
    };
    auto video = first_fragment({"mp4", "mkv", "m4v", "webm"});
    auto audio = first_fragment({"m4a", "ogg", "mp3", "opus"});
    if (video && audio) {
      // Here ffmpeg is required, so failing to get it ends the download. "-c copy" puts both
      // streams into one container without encoding them again, and "-y" keeps ffmpeg from
      // stopping to ask about an existing output.
      auto ffmpeg = indexer::media::tools::find_ffmpeg(tools);
      if (!ffmpeg.ok()) return std::move(ffmpeg).take_error();
      const fs::path out = work->path() / (std::string(kYtDlpOutputStem) + ".mp4");
      auto mux = indexer::media::tools::run_helper(tools, indexer::media::tools::Helper::ffmpeg,
                                                   {ffmpeg->string(), "-y", "-i", util::path_to_text(*video), "-i",
                                                    util::path_to_text(*audio), "-c", "copy", util::path_to_text(out)},
                                                   run_options);
      if (!mux.ok()) return util::err("Could not merge video and audio: " + mux.error());
      std::error_code e;
      // A successful exit is not enough: the output has to exist as a regular file before it
      // becomes the one to keep.
      if (!mux->success() || !fs::is_regular_file(out, e)) {
        return util::err("Could not merge the video and audio streams into one file");
      }
      keep = out;
    } else if (!files.empty()) {
      keep = files.front();
    } else {
      return util::err("Download finished but the video file was not found");
    }
  }

  std::string ext = keep->extension().native();
  // The extension comes with its dot, so ".webm" becomes "webm". No extension, a lone dot or bytes
  // that are not valid UTF-8 give "mp4".
  ext = ext.size() > 1 && util::is_valid_utf8(ext) ? ext.substr(1) : "mp4";
  const std::string name = base + "." + ext;
  auto placed = util::write_new_file(vault, [&] { return unique_path(vault, name); }, util::write_copy_of(*keep));
  if (!placed.ok()) return std::move(placed).take_error();
  // Runs only once the copy is in place, as the placed path is what the cleanup has to spare.
  cleanup_ytdlp_fragments(vault, id, *placed);
  return *placed;
}

}  // namespace imports::youtube
