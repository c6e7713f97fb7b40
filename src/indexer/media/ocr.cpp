#include "indexer/media/ocr.h"

namespace indexer::media::ocr {

util::Result<std::string> extract_image_text(const std::filesystem::path&) {
  return util::err("Image text extraction is not available in this build yet.");
}

}  // namespace indexer::media::ocr
