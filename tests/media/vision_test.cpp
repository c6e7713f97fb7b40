// The pixel profile of an image and its "## Visual appearance" section.
#include "indexer/media/vision.h"
#include "media/media_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace vision = indexer::media::vision;
using testsupport::TempDir;

namespace {

// A failed analysis is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty profile, so a test that indexes into
// colors or regions should check their size first.
vision::VisualProfile profile_of(const fs::path& p) {
  auto r = vision::analyze_image(p);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : vision::VisualProfile{};
}

}  // namespace

// Orientation allows some slack around equal sides while the aspect does not. 100x92 (ratio 1.087)
// still counts as square and 100x91 (1.099) is landscape, so the two pin the cutoff from both
// sides. The aspect is the exact reduced fraction: 100:92 divides by 4 to 25:23, and 1366:768
// divides by 2 to 683:384.
TEST(PixelProfile, ShapeOfTheCanvas) {
  TempDir dir;
  struct Case {
    uint32_t w, h;
    const char* orientation;
    const char* aspect;
  };
  const Case cases[] = {
      {100, 92, "square", "25:23"},  {100, 91, "landscape", "100:91"}, {91, 100, "portrait", "91:100"},
      {1366, 768, "landscape", "683:384"}, {1, 1, "square", "1:1"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / ("i" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    mediafix::write_png(p, c.w, c.h, 30, 130, 130);
    auto prof = profile_of(p);
    EXPECT_EQ(prof.width, c.w);
    EXPECT_EQ(prof.height, c.h);
    EXPECT_EQ(prof.orientation, c.orientation) << c.w << "x" << c.h;
    EXPECT_EQ(prof.aspect, c.aspect);
    EXPECT_EQ(prof.format, "PNG");
  }
}

// The hex code belongs to the named palette colour, not to the pixels: 255 is reported as F5
// (245). Brightness comes from the pixels themselves, otherwise it would read 96% here. 900 pixels
// are 0.0009 MP, which rounds to 0.00.
TEST(PixelProfile, PureWhiteRendersItsFullSection) {
  TempDir dir;
  mediafix::write_png(dir / "white.png", 30, 30, 255, 255, 255);
  const std::string md = vision::render_visual_markdown(profile_of(dir / "white.png"));
  std::string cells;
  // Cells are listed row by row from the top left, and the middle one is plain "center".
  for (const char* r : {"top-left", "top-center", "top-right", "middle-left", "center", "middle-right", "bottom-left",
                        "bottom-center", "bottom-right"})
    cells += std::string("- **") + r + "**: white (`#F5F5F5`), brightness 100%\n";
  EXPECT_EQ(md,
            "## Visual appearance\n\n"
            "- Canvas: 30\u00d730 px (0.00 MP), square, aspect 1:1\n"
            "- Brightness: bright (100%)\n"
            "- Color temperature: neutral\n"
            "- Dominant colors: white 100% (`#F5F5F5`)\n"
            "\n### Where colors sit (3\u00d73 grid)\n\n" +
                cells + "\n");
}

TEST(PixelProfile, OnePixelLeavesTheLastRowAndColumnUnsampled) {
  TempDir dir;
  mediafix::write_png(dir / "dot.png", 1, 1, 200, 40, 40);
  auto prof = profile_of(dir / "dot.png");
  // ASSERT, because the loop below indexes nine regions without looking at the size again.
  ASSERT_EQ(prof.regions.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    // The single pixel counts for cells 0, 1, 3 and 4. Cells 2, 5, 6, 7 and 8 get no sample and
    // keep the defaults: black with 0% brightness.
    const bool sampled = i % 3 < 2 && i / 3 < 2;
    EXPECT_EQ(prof.regions[i].color, sampled ? "red" : "black") << prof.regions[i].region;
    EXPECT_EQ(prof.regions[i].hex, sampled ? "#C82828" : "#0C0C0C");
    if (!sampled) {
      EXPECT_EQ(vision::whole(prof.regions[i].brightness_pct), "0");
    }
  }
  // The five unsampled black cells do not pull the temperature of the whole picture away from the
  // red pixel.
  EXPECT_EQ(prof.temperature, "warm");
}

TEST(PixelProfile, ColoursTiesAndTransparency) {
  TempDir dir;
  // (28, 29, 30) lies 869 from black (12, 12, 12) and from charcoal (45, 45, 48): the lower index wins.
  mediafix::write_png(dir / "tie.png", 8, 8, 28, 29, 30);
  auto tie = profile_of(dir / "tie.png");
  ASSERT_EQ(tie.colors.size(), 1u);
  EXPECT_EQ(tie.colors[0].name, "black");
  EXPECT_EQ(tie.brightness, "dark");
  // Alpha is ignored: a transparent blue picture is blue.
  mediafix::write_png(dir / "clear.png", 8, 8, 40, 90, 200, 0);
  auto clear = profile_of(dir / "clear.png");
  EXPECT_EQ(clear.colors[0].name, "blue");
  EXPECT_EQ(clear.temperature, "cool");
  // Left half navy, right half gold: two shares of 50%, most frequent first with index order on a tie.
  std::vector<uint8_t> px;
  // Four RGBA bytes per pixel, row by row, with the colour changing at x = 24.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) px.insert(px.end(), x < 24 ? std::initializer_list<uint8_t>{20, 40, 100, 255}
                                                             : std::initializer_list<uint8_t>{212, 175, 55, 255});
  mediafix::write_webp_pixels(dir / "halves.webp", 48, 48, px);
  auto halves = profile_of(dir / "halves.webp");
  EXPECT_EQ(halves.format, "WEBP");
  // Only a lower bound: the test needs the two main colours and leaves room for further names with
  // small shares.
  ASSERT_GE(halves.colors.size(), 2u);
  EXPECT_EQ(halves.colors[0].name, "gold");  // index 12 before navy's 20
  // Regions 0 and 2 are the top corners, each wholly inside one half. Region 1 covers columns 16
  // to 31 and straddles the edge at 24, so it is not checked.
  EXPECT_EQ(halves.regions[0].color, "navy");
  EXPECT_EQ(halves.regions[2].color, "gold");
}

// A picture the decoders cannot read is said to be one in the user's words, never in the decoder's.
TEST(PixelProfile, UnreadableImagesFail) {
  TempDir dir;
  // The bytes are a valid PNG. Only the missing extension makes this one fail, so the format is
  // taken from the file name.
  mediafix::write_png(dir / "noext", 4, 4, 1, 2, 3);
  testsupport::write_file(dir / "junk.png", "not an image");
  // The RIFF and WEBP marks stand at the right offsets, 0 and 8, but no picture data follows.
  // photo.jpg below does the same with the opening bytes of a JPEG.
  testsupport::write_file(dir / "junk.webp", "RIFF....WEBP");
  testsupport::write_file(dir / "empty.gif", "");
  ASSERT_TRUE(mediafix::ffmpeg({"-f", "lavfi", "-i", "color=red:s=64x64", "-frames:v", "1", (dir / "whole.jpg").string()}));
  const std::string jpeg = testsupport::read_file(dir / "whole.jpg");
  // The first third of a real JPEG: a valid start whose picture data breaks off. It has to be
  // refused, not profiled from the part that decodes.
  testsupport::write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 3));
  testsupport::write_file(dir / "photo.jpg", "\xff\xd8\xff\xe0 not really");
  const std::string damaged = "This picture is damaged or not a picture this application reads";
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"noext", "Could not read image pixels: The image format could not be determined"},
      {"junk.png", damaged},
      {"junk.webp", damaged},
      {"empty.gif", damaged},
      {"cut.jpg", damaged},
      {"photo.jpg", damaged},
      {"missing.jpg", "Could not read image pixels: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = vision::analyze_image(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // The kind is checked along with the text only for damaged files. A name without extension and
    // a missing file keep their own messages.
    if (c.error == damaged) {
      EXPECT_EQ(r.error_kind(), util::ErrorKind::damaged) << c.name;
    }
  }
}

TEST(PixelProfile, HugeDimensionsAreRefusedFromTheHeader) {
  TempDir dir;
  // A PNG header claiming 12000 × 9000 pixels (108 megapixels, 432 MB decoded) in a file of a few bytes.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length is passed explicitly because the literal starts with zero bytes, which would end a
  // plain C string. These 8 bytes are the chunk length, 13, and the chunk type.
  png += std::string("\0\0\0\x0dIHDR", 8);
  // Width 0x2ee0 = 12000 and height 0x2328 = 9000, then bit depth 8 and colour type 6 (RGBA),
  // which gives the four bytes per pixel behind the 432 MB.
  png += std::string("\0\0\x2e\xe0\0\0\x23\x28\x08\x06\0\0\0", 13);
  png += std::string("\0\0\0\0", 4);  // CRC (not checked for the size question)
  testsupport::write_file(dir / "bomb.png", png);
  // A real, complete 20000 × 20000 PNG, which the decoder's own header check would call an unknown type.
  mediafix::write_large_png(dir / "huge.png", 20000, 20000);
  // Both files must give the same message, although one holds nothing after its header and the
  // other is a complete picture.
  for (const char* name : {"bomb.png", "huge.png"}) {
    auto r = vision::analyze_image(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Could not read image pixels: the image has more pixels than can be analysed") << name;
  }
}
