// indexer::media::vision: a small description of an image computed from its pixels alone (colours,
// brightness, shape, where the colours sit), written as the "## Visual appearance" section.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace indexer::media::vision {

struct ColorShare {
  std::string name;
  float share_pct = 0;
  std::string hex;
};

struct RegionNote {
  std::string region;
  std::string color;
  std::string hex;
  float brightness_pct = 0;
};

struct VisualProfile {
  std::string format;
  uint32_t width = 0;
  uint32_t height = 0;
  float megapixels = 0;
  std::string orientation;
  std::string aspect;
  std::string brightness;
  float brightness_pct = 0;
  std::string temperature;
  std::vector<ColorShare> colors;
  std::vector<RegionNote> regions;
};

// A picture whose bytes the decoders cannot read.
inline constexpr const char* kDamagedPicture = "This picture is damaged or not a picture this application reads";

// Images with more pixels than this are refused from their header, before anything is decoded.
inline constexpr uint64_t kMaxImagePixels = 100'000'000;

util::Result<VisualProfile> analyze_image(const std::filesystem::path& path);
std::string render_visual_markdown(const VisualProfile& profile);

// A number with no decimals, ties to even (as every percentage in the media documents is written).
std::string whole(float value);
// A number with exactly two decimals.
std::string two_decimals(float value);

}  // namespace indexer::media::vision
