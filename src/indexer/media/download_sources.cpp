// Where each downloadable helper file comes from and the SHA-256 digest it must have. A source without a
// digest is never downloaded: fill in the digest of the exact file when pinning a new release.
#include "indexer/media/tools.h"

#include <map>
#include <mutex>

namespace indexer::media::tools {
namespace {

std::map<Source, DownloadSource> defaults() {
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

std::mutex g_mutex;
std::map<Source, DownloadSource>& table() {
  static std::map<Source, DownloadSource> t = defaults();
  return t;
}

}  // namespace

DownloadSource download_source(Source s) {
  std::lock_guard lock(g_mutex);
  return table().at(s);
}

void set_download_source(Source s, DownloadSource source) {
  std::lock_guard lock(g_mutex);
  table()[s] = std::move(source);
}

}  // namespace indexer::media::tools
