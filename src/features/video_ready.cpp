#include "features/features.h"

#include "indexer/media/tools.h"

namespace fs = std::filesystem;

namespace features {

bool video_ready() {
  namespace tools = indexer::media::tools;
  if (!tools::lookup_tool("ffmpeg", tools::kFfmpegCandidates)) return false;
  if (!tools::find_whisper_cli()) return false;
  auto models = tools::lirvex_models_dir();
  if (!models) return false;
  std::error_code ec;
  fs::path model = *models / "ggml-base.en.bin";
  if (!fs::is_regular_file(model, ec)) return false;
  uint64_t size = fs::file_size(model, ec);
  return !ec && size > 1'000'000;
}

}  // namespace features
