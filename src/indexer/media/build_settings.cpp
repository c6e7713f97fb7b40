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

// Whisper tiny.en as published for ONNX Runtime (8-bit weights), with the SHA-256 digests its hub lists for
// the commit named here: a branch would move on and fail every later install's check.
speech::ModelSource pinned_speech_model() {
  return {"onnx-community/whisper-tiny.en",
          "2575352d61be1bf7225cf8f8b268a4678025fc58",
          {{"onnx/encoder_model_quantized.onnx", "encoder_model.onnx",
            "e93ec822f16a8fd264e7de972ad17d615ea7334b75a52d54c50c2e18dd503a25"},
           {"onnx/decoder_model_merged_quantized.onnx", "decoder_model_merged.onnx",
            "c0592d0749413c960569e1c7fb806b060d5d18f3ebad4a95cbf9a77dc6e9be52"},
           {"tokenizer.json", "tokenizer.json", "5eb60cec1e77aeeb6869a2bb5a8e01a84c3fe5d072d75369343021fe6f5310d0"}},
          "about 43 MB"};
}

std::string reviewed_vision_revision() { return LIRVEX_VISION_MODEL_REVISION; }

}  // namespace indexer::media::tools
