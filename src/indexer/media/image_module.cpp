// liblirvex_image.so: picture decoding through stb_image and libwebp.
#include "indexer/media/image_module.h"
#include "util/build_identity.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <webp/decode.h>

#include <limits>
#include <memory>

namespace {

constexpr const char* kTooLarge = "the image has more pixels than can be analysed";

// `why` for a limit of ours; nothing when the bytes are not a picture the decoders read (their reasons speak
// of the format's insides, which tell a user nothing).
bool fail(std::string* error, const char* why = nullptr) {
  *error = why ? why : "";
  // The constant result lets decode set the reason and leave in one statement.
  return false;
}

// The size is read from the header first, so a picture over max_pixels is refused before its
// pixels are decoded. The picture outputs are written only on success; a failure sets just the
// error text.
bool decode(const unsigned char* data, size_t size, const char* ext, uint64_t max_pixels,
            std::vector<unsigned char>* rgba_out, uint32_t* width, uint32_t* height, std::string* error) {
  int w = 0, h = 0, n = 0;
  // The deleter given here is a placeholder: each branch assigns a pointer together with the
  // release function of the library that allocated it.
  std::unique_ptr<unsigned char, void (*)(void*)> rgba(nullptr, ::free);
  if (std::string_view(ext) == "webp") {
    if (!WebPGetInfo(data, size, &w, &h)) return fail(error);
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > max_pixels) return fail(error, kTooLarge);
    rgba = {WebPDecodeRGBA(data, size, &w, &h), WebPFree};
    if (!rgba) return fail(error);
  } else {
    // stb_image takes the length as an int, so a larger buffer is refused before the cast.
    if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return fail(error, kTooLarge);
    const int len = static_cast<int>(size);
    if (!stbi_info_from_memory(data, len, &w, &h, &n)) return fail(error);
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > max_pixels) return fail(error, kTooLarge);
    // The 4 asks for RGBA whatever channel count the file has.
    rgba = {stbi_load_from_memory(data, len, &w, &h, &n, 4), stbi_image_free};
    if (!rgba) return fail(error);
  }
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  // Four bytes per pixel, so 100x50 copies 20000 bytes; widening before multiplying keeps the
  // product out of int range limits.
  rgba_out->assign(rgba.get(), rgba.get() + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  return true;
}

// The result is square whatever the picture's proportions, and out must have room for side * side
// * 4 bytes. The zero strides mean rows without padding.
void shrink(const unsigned char* rgba, uint32_t width, uint32_t height, int side, unsigned char* out) {
  stbir_resize_uint8_generic(rgba, static_cast<int>(width), static_cast<int>(height), 0, out, side, side, 0, 4,
                             STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                             STBIR_COLORSPACE_LINEAR, nullptr);
}

}  // namespace

// The entry is static, so the pointer outlives the call; a caller from a different build gets null
// instead of function pointers it might call wrongly.
extern "C" __attribute__((visibility("default"))) const void* lirvex_image_entry_for_build(const char* build) {
  static const indexer::media::vision::ImageEntry entry{decode, shrink};
  return util::same_build(build) ? &entry : nullptr;
}
