// Fixtures for the media tests: images written by stb/libwebp, pictures and clips made by the real ffmpeg
// (text drawn with a Debian font so that tesseract can read it), and SHA-256 digests for fake downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mediafix {

// A width × height PNG of one colour.
void write_png(const std::filesystem::path& p, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b,
               uint8_t a = 255);
// RGBA pixels as PNG or lossless WebP.
void write_png_pixels(const std::filesystem::path& p, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
void write_webp_pixels(const std::filesystem::path& p, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);

// A valid black one-bit PNG of any size, written without holding its pixels (its deflate stream is runs of
// zeros), so a picture of hundreds of megapixels stays a file of a few hundred kilobytes.
void write_large_png(const std::filesystem::path& p, uint32_t w, uint32_t h);
// Runs the system's ffmpeg with these arguments (after "-y -loglevel error"); true on success.
bool ffmpeg(const std::vector<std::string>& args);
// A white picture with black text drawn large enough for tesseract.
bool text_picture(const std::filesystem::path& out, const std::string& text);
// A sine tone of that many seconds (".mp3", ".wav", ".m4a" by the extension).
bool tone(const std::filesystem::path& out, int seconds);
// A test-pattern video of that many seconds, with the text drawn on it and a tone unless silent.
bool clip(const std::filesystem::path& out, int seconds, const std::string& text, bool silent = false);

std::string sha256_hex(const std::string& bytes);

}  // namespace mediafix
