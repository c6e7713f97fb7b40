// indexer::youtube: what the video import shares with the media side.
#pragma once

#include <filesystem>

namespace indexer::youtube {

// "{stem}.captions.txt" beside the media file ("video" when the stem is not text).
std::filesystem::path captions_sidecar_path(const std::filesystem::path& media);

}  // namespace indexer::youtube
