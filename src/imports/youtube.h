// imports::youtube: importing a video of the video site: its watch page, title and captions, the download
// with yt-dlp into a private work folder, and the files placed into the vault folder.
#pragma once

#include "imports/settings.h"
#include "indexer/media/tools.h"
#include "util/http.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imports::youtube {

struct YoutubeImportResult {
  std::filesystem::path path;
  std::string title;
  std::string message;
};

std::optional<std::string> extract_video_id(const std::string& url, const SiteHosts& hosts);
std::string watch_url(const std::string& id, const SiteHosts& hosts);
std::string plain_from_timedtext_xml(const std::string& xml);
std::string sanitize_filename(const std::string& title);
// "{title} [{id}]", made safe as a file-name stem: no leading dot, nothing that reads as a download
// fragment, and short enough in bytes for the suffixes this import and the indexer add.
std::string base_name(const std::string& title, const std::string& id);
// Longest title kept, in characters: it becomes the note's heading, the file name and the message.
inline constexpr size_t kMaxTitleChars = 300;
// The page's title (decoded, at most kMaxTitleChars characters), or "YouTube {id}" without a title element.
std::string page_title(const std::string& html, const std::string& id);

// The captions of the page: text, nothing, or an error that ends the import.
util::Result<std::optional<std::string>> scrape_caption_tracks(const std::string& html,
                                                               const util::http::Options& client,
                                                               const SiteHosts& hosts);

// ---- the download step
std::vector<std::filesystem::path> list_download_files(const std::filesystem::path& folder);
std::optional<std::filesystem::path> pick_merged_file(const std::vector<std::filesystem::path>& files,
                                                      const std::string& base);
// Deletes leftover fragments of the video in the vault folder itself, never `keep`.
void cleanup_ytdlp_fragments(const std::filesystem::path& vault, const std::string& id,
                             const std::filesystem::path& keep);
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);
// Download work folders: "{prefix}{video id}-XXXXXX" in the system temporary folder.
inline constexpr std::string_view kWorkFolderPrefix = "lirvex-yt-";
// Removes the download work folders in `temp` that no running download holds.
void remove_stale_work_folders(const std::filesystem::path& temp);
util::Result<std::filesystem::path> download_youtube_video(const std::filesystem::path& vault, const std::string& id,
                                                           const std::string& base, const std::string& watch,
                                                           const indexer::media::tools::Settings& tools);

// yt-dlp, ffmpeg and the video tools are found and run with `tools`.
util::Result<YoutubeImportResult> import_youtube_to_vault(const std::string& vault, const std::string& url,
                                                          const Settings& settings,
                                                          const indexer::media::tools::Settings& tools);

}  // namespace imports::youtube
