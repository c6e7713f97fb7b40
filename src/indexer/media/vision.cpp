/*
 * Turns one picture into a set of measured values and plain words, then into Markdown.
 * analyze_image has decode read and unpack the file, takes brightness, warmth and main colours
 * from a 48 by 48 reduction, and takes the nine region colours from samples of the full-size
 * pixels. Both paths name a colour by its closest entry in one fixed palette, so the reported
 * names and hex values are the palette's, not exact picture colours. render_visual_markdown works
 * from the finished profile alone and needs no pixels.
 */
#include "indexer/media/vision.h"

#include "indexer/file_kind.h"
#include "indexer/media/image_module.h"
#include "util/path_text.h"
#include "util/private_module.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>

namespace fs = std::filesystem;

namespace indexer::media::vision {
namespace {

struct PaletteEntry {
  const char* name;
  int r, g, b;
};

constexpr std::array<PaletteEntry, 26> kPalette = {{
    {"black", 12, 12, 12},     {"charcoal", 45, 45, 48},  {"gray", 128, 128, 128},   {"silver", 192, 192, 196},
    {"white", 245, 245, 245},  {"ivory", 255, 248, 230}, {"beige", 210, 190, 150},  {"brown", 110, 70, 40},
    {"tan", 180, 140, 100},    {"red", 200, 40, 40},      {"crimson", 160, 20, 50},  {"orange", 230, 130, 35},
    {"gold", 212, 175, 55},    {"yellow", 230, 210, 50},  {"lime", 120, 190, 50},    {"green", 45, 140, 70},
    {"teal", 30, 130, 130},    {"cyan", 60, 190, 210},    {"sky blue", 110, 180, 230}, {"blue", 40, 90, 200},
    {"navy", 20, 40, 100},     {"indigo", 60, 50, 140},   {"purple", 120, 50, 160},  {"magenta", 190, 50, 140},
    {"pink", 230, 130, 170},   {"maroon", 110, 30, 40},
}};

// Row by row from the top, because analyze_image looks a name up as row * 3 + col: row 1, column 2
// gives 5, middle-right.
constexpr const char* kRegionNames[9] = {"top-left",    "top-center", "top-right",     "middle-left", "center",
                                         "middle-right", "bottom-left", "bottom-center", "bottom-right"};

// Picks the palette index with the smallest squared RGB distance: (130, 125, 128) lies 4 + 9 + 0 =
// 13 from gray. The strict comparison keeps the earlier entry on a tie, so the order of the table
// is part of the result.
size_t nearest(int r, int g, int b) {
  size_t best = 0;
  long best_d = -1;
  for (size_t i = 0; i < kPalette.size(); ++i) {
    long dr = r - kPalette[i].r, dg = g - kPalette[i].g, db = b - kPalette[i].b;
    long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) best = i, best_d = d;
  }
  return best;
}

std::string hex_of(size_t i) {
  // A hash sign, six digits and the closing null fill these eight bytes exactly, so palette
  // components must stay within 0 to 255.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", kPalette[i].r, kPalette[i].g, kPalette[i].b);
  return buf;
}

// The weights add up to 1, so the result stays on the scale of its inputs; callers divide by 255
// to get a fraction.
float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

util::Error pixels_error(const std::string& why) { return util::err("Could not read image pixels: " + why); }

// A PNG's size from its header: the decoder's own check refuses very large images with a vague reason.
std::optional<uint64_t> png_pixels(const std::string& bytes) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  // The width and height fields end at byte 24, so a shorter file is turned away before be32
  // indexes into it. An absent result is not an error: decode then leaves the file to the decoder.
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature, 8) != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be32 = [&](size_t at) {
    uint64_t v = 0;
    // Without the cast, a byte of 0x80 or more could be sign-extended and spoil the higher bytes
    // already gathered. Bytes 00 00 07 80 give 1920.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The product of two 32-bit values fits in 64 bits, so a huge header cannot wrap round to a
  // small count and pass the limit.
  return be32(16) * be32(20);
}

// Opened at the first picture.
util::Result<const ImageEntry*> image_module() {
  auto entry = util::kept_module<ImageEntry>(kImageModuleFile, kImageModuleEntry, "the image decoders");
  if (!entry) return pixels_error(entry.error());
  return *entry;
}

util::Result<Pixels> decode(const fs::path& path, const std::string& ext) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pixels_error(util::lossy_utf8(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This comes before image_module, so a file with another extension does not cause the decoders
  // to be opened.
  if (ext != "webp" && ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "gif" && ext != "bmp")
    return pixels_error("The image format could not be determined");
  if (auto pixels = png_pixels(bytes); pixels && *pixels > kMaxImagePixels)
    return pixels_error("the image has more pixels than can be analysed");
  auto module = image_module();
  if (!module) return std::move(module).take_error();
  Pixels px;
  std::string why;
  // The limit is passed on as well because the check above covers PNG headers alone. An empty
  // reason on failure is reported with the damaged kind; a reason from the decoder is wrapped by
  // pixels_error instead.
  if (!(*module)->decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ext.c_str(),
                         kMaxImagePixels, &px.rgba, &px.width, &px.height, &why)) {
    if (why.empty()) return util::err(kDamagedPicture, util::ErrorKind::damaged);
    return pixels_error(why);
  }
  return px;
}

}  // namespace

std::string whole(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(value));
  return buf;
}

std::string two_decimals(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(value));
  return buf;
}

util::Result<VisualProfile> analyze_image(const fs::path& path) {
  const std::string ext = file_kind::lower_extension(path).value_or("");
  auto decoded = decode(path, ext);
  if (!decoded) return std::move(decoded).take_error();
  const Pixels& px = *decoded;
  if (px.width == 0 || px.height == 0) return util::err("Image has zero size");

  VisualProfile p;
  // decode has already refused files without a known extension, so there is a leading dot to drop
  // here; substr(1) would throw on an empty string.
  std::string up = util::lossy_utf8(path.extension().native()).substr(1);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p.format = up;

  constexpr int kSide = 48;
  std::vector<unsigned char> small(kSide * kSide * 4);
  (*image_module())->shrink(px.rgba.data(), px.width, px.height, kSide, small.data());
  std::array<uint32_t, kPalette.size()> counts{};
  float red = 0, blue = 0, luma_sum = 0;
  for (int i = 0; i < kSide * kSide; ++i) {
    const unsigned char* c = &small[static_cast<size_t>(i) * 4];
    counts[nearest(c[0], c[1], c[2])]++;
    red += c[0];
    blue += c[2];
    luma_sum += luma(c[0], c[1], c[2]);
  }
  // A mean luma of 102 gives 40 percent, which is medium. The clamp takes up float rounding at the
  // ends.
  p.brightness_pct = std::clamp(luma_sum / static_cast<float>(kSide * kSide) / 255.0f * 100.0f, 0.0f, 100.0f);
  p.brightness = p.brightness_pct < 28 ? "dark" : p.brightness_pct < 62 ? "medium" : "bright";
  // Sums serve as well as means, since both cover the same cells. Mean red 130 against blue 120 is
  // warm (1.08 * 120 = 129.6), while 129 is still neutral.
  p.temperature = red > 1.08f * blue ? "warm" : blue > 1.08f * red ? "cool" : "neutral";

  std::vector<std::pair<size_t, uint32_t>> used;
  uint32_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    if (counts[i] > 0) used.emplace_back(i, counts[i]);
  }
  // Stable, so colours with equal counts stay in palette order and the same picture gives the same
  // list.
  std::stable_sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  total = std::max<uint32_t>(total, 1);
  // Shares are taken over all 2304 cells, not over the six listed colours, so they can add up to
  // less than 100. A colour with 576 cells has 25 percent.
  for (size_t k = 0; k < used.size() && k < 6; ++k)
    p.colors.push_back({kPalette[used[k].first].name,
                        static_cast<float>(used[k].second) / static_cast<float>(total) * 100.0f, hex_of(used[k].first)});

  const uint32_t W = px.width, H = px.height;
  const uint32_t cw = std::max<uint32_t>(W / 3, 1), ch = std::max<uint32_t>(H / 3, 1);
  for (uint32_t row = 0; row < 3; ++row) {
    for (uint32_t col = 0; col < 3; ++col) {
      // The last column and row run to the picture's edge and take the remainder of the division:
      // a width of 1000 splits into 333, 333 and 334.
      const uint32_t x0 = cw * col, x1 = col == 2 ? W : x0 + cw;
      const uint32_t y0 = ch * row, y1 = row == 2 ? H : y0 + ch;
      // Keeps the work per region small whatever the picture size: a region 333 wide is read every
      // 27 pixels, 13 samples across. The minimum of 1 keeps the loops advancing.
      const uint32_t sx = std::max<uint32_t>((x1 > x0 ? x1 - x0 : 0) / 12, 1);
      const uint32_t sy = std::max<uint32_t>((y1 > y0 ? y1 - y0 : 0) / 12, 1);
      uint64_t sr = 0, sg = 0, sb = 0, n = 0;
      for (uint32_t y = y0; y < y1; y += sy) {
        for (uint32_t x = x0; x < x1; x += sx) {
          // Pictures under three pixels wide or high still use regions of size 1, which can begin
          // past the edge. At width 1, the middle column covers x = 1 and is clamped to pixel 0.
          const uint32_t cx = std::min(x, W - 1), cy = std::min(y, H - 1);
          const unsigned char* c = &px.rgba[(static_cast<size_t>(cy) * W + cx) * 4];
          sr += c[0], sg += c[1], sb += c[2], ++n;
        }
      }
      if (n == 0) n = 1;
      const int ar = static_cast<int>(sr / n), ag = static_cast<int>(sg / n), ab = static_cast<int>(sb / n);
      const size_t idx = nearest(ar, ag, ab);
      p.regions.push_back({kRegionNames[row * 3 + col], kPalette[idx].name, hex_of(idx),
                           luma(static_cast<float>(ar), static_cast<float>(ag), static_cast<float>(ab)) / 255.0f * 100.0f});
    }
  }

  p.width = W;
  p.height = H;
  p.megapixels = static_cast<float>(H) * static_cast<float>(W) / 1'000'000.0f;
  // A difference of up to 8 pixels still counts as square: 1008 by 1000 is square, 1009 by 1000 is
  // landscape.
  p.orientation = W > H + 8 ? "landscape" : H > W + 8 ? "portrait" : "square";
  // Not zero, because empty pictures were refused above. For 1920 by 1080 it is 120, giving 16:9.
  const uint32_t g = std::gcd(W, H);
  p.aspect = std::to_string(W / g) + ":" + std::to_string(H / g);
  return p;
}

std::string render_visual_markdown(const VisualProfile& p) {
  std::string out = "## Visual appearance\n\n";
  out += "- Canvas: " + std::to_string(p.width) + "\u00d7" + std::to_string(p.height) + " px (" +
         two_decimals(p.megapixels) + " MP), " + p.orientation + ", aspect " + p.aspect + "\n";
  out += "- Brightness: " + p.brightness + " (" + whole(p.brightness_pct) + "%)\n";
  out += "- Color temperature: " + p.temperature + "\n";
  if (!p.colors.empty()) {
    out += "- Dominant colors: ";
    for (size_t i = 0; i < p.colors.size(); ++i) {
      if (i) out += ", ";
      out += p.colors[i].name + " " + whole(p.colors[i].share_pct) + "% (`" + p.colors[i].hex + "`)";
    }
    out += "\n";
  }
  out += "\n### Where colors sit (3\u00d73 grid)\n\n";
  for (const auto& r : p.regions)
    out += "- **" + r.region + "**: " + r.color + " (`" + r.hex + "`), brightness " + whole(r.brightness_pct) + "%\n";
  out += "\n";
  return out;
}

}  // namespace indexer::media::vision
