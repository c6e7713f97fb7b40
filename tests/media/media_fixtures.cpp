#include "media/media_fixtures.h"

#include "support/temp_dir.h"
#include "util/process.h"

#include <openssl/evp.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

namespace fs = std::filesystem;

namespace mediafix {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

void write_png(const fs::path& p, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px;
  for (uint64_t i = 0; i < uint64_t{w} * h; ++i) px.insert(px.end(), {r, g, b, a});
  write_png_pixels(p, w, h, px);
}

void write_png_pixels(const fs::path& p, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  fs::create_directories(p.parent_path());
  stbi_write_png(p.c_str(), static_cast<int>(w), static_cast<int>(h), 4, rgba.data(), static_cast<int>(w * 4));
}

void write_webp_pixels(const fs::path& p, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  testsupport::write_file(p, std::string(reinterpret_cast<char*>(out), n));
  WebPFree(out);
}

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = util::process::run(argv);
  return r && r->success();
}

bool text_picture(const fs::path& out, const std::string& text) {
  return ffmpeg({"-f", "lavfi", "-i", "color=white:s=900x240", "-vf",
                 std::string("drawtext=fontfile=") + kFont + ":text='" + text + "':fontsize=72:fontcolor=black:x=30:y=80",
                 "-frames:v", "1", out.native()});
}

bool tone(const fs::path& out, int seconds) {
  return ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), out.native()});
}

bool clip(const fs::path& out, int seconds, const std::string& text, bool silent) {
  std::vector<std::string> args{"-f", "lavfi", "-i", "color=white:s=640x360:r=10:d=" + std::to_string(seconds)};
  if (!silent) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=300:duration=" + std::to_string(seconds)});
  args.insert(args.end(), {"-vf", std::string("drawtext=fontfile=") + kFont + ":text='" + text +
                                      "':fontsize=56:fontcolor=black:x=30:y=140",
                           "-pix_fmt", "yuv420p", "-shortest", out.native()});
  return ffmpeg(args);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

}  // namespace mediafix
