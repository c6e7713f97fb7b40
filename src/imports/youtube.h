// imports::youtube: importing a video of the video site: the video downloaded into the vault folder when the
// video tools are ready, else its captions kept as a note; the names of the files it places. The watch page,
// the captions and the download are youtube_page.h, youtube_captions.h and youtube_download.h.
#pragma once

#include "imports/settings.h"
#include "indexer/media/tools.h"
#include "util/result.h"

#include <filesystem>
#include <string>

namespace imports::youtube {

struct YoutubeImportResult {
  std::filesystem::path path;
  std::string title;
  std::string message;
};

std::string sanitize_filename(const std::string& title);
// "{title} [{id}]", made safe as a file-name stem: no leading dot, nothing that reads as a download
// fragment, and short enough in bytes for the suffixes this import and the indexer add.
std::string base_name(const std::string& title, const std::string& id);
// `name` in `folder`, or a numbered form of it when that is taken.
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name);

// yt-dlp, ffmpeg and the video tools are found and run with `tools`.
util::Result<YoutubeImportResult> import_youtube_to_vault(const std::string& vault, const std::string& url,
                                                          const Settings& settings,
                                                          const indexer::media::tools::Settings& tools);

}  // namespace imports::youtube
