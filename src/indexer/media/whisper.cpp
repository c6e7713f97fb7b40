#include "indexer/media/whisper.h"

namespace indexer::media::whisper {

util::Result<std::string> transcribe_media(const std::filesystem::path&) {
  return util::err("Audio and video transcription is not available in this build yet.");
}

}  // namespace indexer::media::whisper
