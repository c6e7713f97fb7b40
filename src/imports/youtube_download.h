// imports::youtube, the download: yt-dlp into a private work folder, streams it left apart merged with ffmpeg,
// the video copied into the vault folder and the fragments of the video there removed.
#pragma once

#include "indexer/media/tools.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imports::youtube {

std::vector<std::filesystem::path> list_download_files(const std::filesystem::path& folder);
std::optional<std::filesystem::path> pick_merged_file(const std::vector<std::filesystem::path>& files,
                                                      const std::string& base);
// Deletes leftover fragments of the video in the vault folder itself, never `keep`.
void cleanup_ytdlp_fragments(const std::filesystem::path& vault, const std::string& id,
                             const std::filesystem::path& keep);
// Download work folders: "{prefix}{video id}-XXXXXX" in the system temporary folder.
inline constexpr std::string_view kWorkFolderPrefix = "lirvex-yt-";
// Removes the download work folders in `temp` that no running download holds.
void remove_stale_work_folders(const std::filesystem::path& temp);
// The video placed in `vault` as "{base}.{extension}" (numbered when taken).
util::Result<std::filesystem::path> download_youtube_video(const std::filesystem::path& vault, const std::string& id,
                                                           const std::string& base, const std::string& watch,
                                                           const indexer::media::tools::Settings& tools);

}  // namespace imports::youtube
