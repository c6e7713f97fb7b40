// The image decoders' entry. stb_image and libwebp are needed only when a picture is analysed, so they live in
// liblirvex_image.so, opened at the first picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace indexer::media::vision {

struct ImageEntry {
  // The RGBA pixels of `size` bytes of an image of type `ext` ("webp", "png", "jpg", "jpeg", "gif" or "bmp") with at
  // most `max_pixels` pixels; false with the reason in `error`, left empty when the bytes are not a picture it reads.
  bool (*decode)(const unsigned char* data, size_t size, const char* ext, uint64_t max_pixels,
                 std::vector<unsigned char>* rgba, uint32_t* width, uint32_t* height, std::string* error);
  // RGBA pixels scaled to side x side.
  void (*shrink)(const unsigned char* rgba, uint32_t width, uint32_t height, int side, unsigned char* out);
};

inline constexpr const char* kImageModuleFile = "liblirvex_image.so";
inline constexpr const char* kImageModuleEntry = "lirvex_image_entry_for_build";

}  // namespace indexer::media::vision
