/*
 * Builds the pictures, sounds, clips and digests that media tests feed to the code under test.
 * Small images go through the stb and WebP encoders from RGBA pixels held in memory. The large PNG
 * is instead assembled by hand from chunks, a bit writer and checksums, so its pixels never have
 * to exist in memory. Text pictures, tones and clips are rendered by running the system's ffmpeg,
 * so those helpers return false when it fails.
 */
#include "media/media_fixtures.h"

#include "support/temp_dir.h"
#include "util/process.h"

#include <openssl/evp.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

namespace fs = std::filesystem;

namespace mediafix {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// The pixel count is computed in 64 bits so that w * h cannot wrap. The pixels are all held in
// memory, which is why very large images use write_large_png.
void write_png(const fs::path& p, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px;
  for (uint64_t i = 0; i < uint64_t{w} * h; ++i) px.insert(px.end(), {r, g, b, a});
  write_png_pixels(p, w, h, px);
}

void write_png_pixels(const fs::path& p, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  fs::create_directories(p.parent_path());
  stbi_write_png(p.c_str(), static_cast<int>(w), static_cast<int>(h), 4, rgba.data(), static_cast<int>(w * 4));
}

// The encoder allocates the output buffer, so it is copied into the file's string and then
// released with WebPFree.
void write_webp_pixels(const fs::path& p, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  testsupport::write_file(p, std::string(reinterpret_cast<char*>(out), n));
  WebPFree(out);
}

namespace {

// Works bit by bit without a table: 0 - (c & 1) is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied only when needed.
uint32_t crc32_of(const std::string& bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

// The length counts the data alone, while the checksum covers type and data together. An empty
// chunk such as IEND has length 0 and still carries a checksum.
void put_chunk(std::string& out, const std::string& type, const std::string& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  out += type + data;
  put_be32(out, crc32_of(type + data));
}

// Deflate's bit order: fields from the lowest bit up, Huffman codes from their highest bit first.
struct Bits {
  std::string bytes;
  // Holds the n pending bits, lowest first; n is 0 to 7 between calls, and the eighth bit moves
  // the byte to bytes.
  uint32_t acc = 0;
  int n = 0;
  void field(uint32_t v, int count) {
    for (int i = 0; i < count; ++i) bit((v >> i) & 1u);
  }
  void code(uint32_t v, int count) {
    for (int i = count - 1; i >= 0; --i) bit((v >> i) & 1u);
  }
  void bit(uint32_t b) {
    acc |= b << n;
    if (++n == 8) {
      bytes += static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  // Pads the last partial byte with zero bits, so it belongs only at the end of the stream.
  void flush() {
    if (n) bytes += static_cast<char>(acc);
    acc = 0;
    n = 0;
  }
};

}  // namespace

// Needs h of at least 1, or total - 1 would wrap. A 10000 by 10000 image has 1251 bytes per row,
// 12,510,000 in all, and shrinks to about 79 kB because each 258 zeros cost 13 bits.
void write_large_png(const std::filesystem::path& p, uint32_t w, uint32_t h) {
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // one bit per pixel, grey, no interlace
  // Every row is its filter byte 0 and zero pixels: the whole image is one run of zero bytes.
  const uint64_t total = static_cast<uint64_t>(h) * (1 + (static_cast<uint64_t>(w) + 7) / 8);
  Bits z;
  z.field(1, 1);                // the last block
  z.field(1, 2);                // fixed Huffman codes
  // The first zero must be a literal, since a match at distance 1 copies the byte before it.
  z.code(0x30, 8);              // literal 0
  uint64_t left = total - 1;
  for (; left >= 258; left -= 258) {
    z.code(0xc5, 8);            // length 258 (code 285)
    z.code(0, 5);               // distance 1
  }
  // The remainder, at most 257 bytes, is written as plain literals, which avoids the shorter
  // length codes and their extra bits.
  for (; left > 0; --left) z.code(0x30, 8);
  z.code(0, 7);                 // end of block
  z.flush();
  std::string idat = "\x78\x01" + z.bytes;
  // With zero bytes Adler-32's low sum stays 1, and the high sum grows by 1 per byte, giving total
  // modulo 65521.
  const uint32_t adler = (static_cast<uint32_t>(total % 65521) << 16) | 1u;  // all bytes zero
  put_be32(idat, adler);
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", "");
  testsupport::write_file(p, png);
}

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = util::process::run(argv);
  return r && r->success();
}

// The text is placed between single quotes in the filter, so it must not contain one itself.
bool text_picture(const fs::path& out, const std::string& text) {
  return ffmpeg({"-f", "lavfi", "-i", "color=white:s=900x240", "-vf",
                 std::string("drawtext=fontfile=") + kFont + ":text='" + text + "':fontsize=72:fontcolor=black:x=30:y=80",
                 "-frames:v", "1", out.native()});
}

bool tone(const fs::path& out, int seconds) {
  return ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), out.native()});
}

// A silent clip gets no second input and therefore has no audio stream at all. At 10 frames per
// second, 3 seconds make 30 frames.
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
  // Each byte becomes two lowercase digits, high half first, so a digest is 64 characters long.
  for (unsigned i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

}  // namespace mediafix
