/*
 * Reads a WAV file into float samples for the speech code, accepting a single layout: uncompressed
 * 16-bit mono at kSampleRate. It loads the whole file, then walks the chunks until the sound data.
 * The format chunk must come before the data chunk, or the file is refused. A file that cannot be
 * opened reads as empty and fails the header check.
 */
#include "indexer/media/wav_reader.h"

#include "indexer/media/speech_features.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace indexer::media::speech {
namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

util::Result<std::vector<float>> read_wav(const fs::path& path) {
  const std::string bytes = read_all(path);
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
                                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return util::err("the extracted audio is not a WAV file", util::ErrorKind::damaged);
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = u32(at + 4), body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == kSampleRate && u16(body + 14) == 16;
    } else if (id == "data") {
      if (!format_ok) break;
      // A declared size beyond the end of the file is cut to the bytes present.
      const size_t end = std::min(bytes.size(), body + size);
      std::vector<float> samples;
      samples.reserve((end - body) / 2);
      // An odd last byte is ignored. Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5.
      for (size_t i = body; i + 1 < end; i += 2)
        samples.push_back(static_cast<float>(static_cast<int16_t>(u16(i))) / 32768.0f);
      return samples;
    }
    // RIFF chunks are padded to even length: a size of 5 moves on by 6.
    at = body + size + (size & 1);
  }
  return util::err("the extracted audio is not 16 kHz mono 16-bit sound", util::ErrorKind::damaged);
}

}  // namespace indexer::media::speech
