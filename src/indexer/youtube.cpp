/*
 * Names the captions text that belongs to a media file: "talks/clip.mp4" gives
 * "talks/clip.captions.txt", in the same folder.
 */
#include "indexer/youtube.h"

#include "util/path_text.h"

namespace indexer::youtube {

std::filesystem::path captions_sidecar_path(const std::filesystem::path& media) {
  const std::filesystem::path folder = media.has_parent_path() ? media.parent_path() : media;
  std::string stem = media.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "video";
  return folder / (stem + ".captions.txt");
}

}  // namespace indexer::youtube
