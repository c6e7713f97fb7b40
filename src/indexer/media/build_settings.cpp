// What this build ships with: where each downloadable helper file comes from and the SHA-256 digest it must
// have, and the picture model's reviewed revision. A source without a digest is never downloaded: fill in the
// digest of the exact file when pinning a new release.
#include "indexer/media/tools.h"

namespace indexer::media::tools {

std::map<Source, DownloadSource> pinned_download_sources() {
  return {
      {Source::whisper_model,
       {"Whisper base.en model", "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin",
        "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"}},
      {Source::yt_dlp, {"yt-dlp", "https://github.com/yt-dlp/yt-dlp/releases/download/2024.12.23/yt-dlp_linux", ""}},
      {Source::ffmpeg, {"ffmpeg", "https://github.com/eugeneware/ffmpeg-static/releases/download/b6.1.1/ffmpeg-linux-x64", ""}},
      {Source::whisper_cli_archive,
       {"whisper-cli Linux",
        "https://lirvex.app/download/desktop/tools/linux/x86_64/whisper-cli-linux-x86_64.zip", ""}},
  };
}

std::string reviewed_vision_revision() { return LIRVEX_VISION_MODEL_REVISION; }

}  // namespace indexer::media::tools
