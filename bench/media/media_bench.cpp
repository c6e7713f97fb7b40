// Media documents: time per image document and per minute of audio, and how much of it is the helper
// programs themselves. The baseline runs tesseract (one page mode, as the document's first try does) and
// ffmpeg (probe and 16 kHz mono extraction) directly on the same files in the same run; the ratio is the
// document's time over the helpers' own. whisper-cli is not packaged for Debian, so a stand-in that writes a
// fixed transcript takes its place; real speech recognition would add its own time on top of both sides.
//
//   bench_media [runs]   (default 5; median of the runs; scratch files go under TMPDIR)
#include "../common/bench.h"
#include "indexer/media/ocr.h"
#include "indexer/media/whisper.h"
#include "util/process.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

bool run(const std::vector<std::string>& argv) {
  auto r = util::process::run(argv);
  return r && r->success();
}

double median_ms(int runs, const std::function<bool()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    double start = bench::now_ms();
    if (!body()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    samples.push_back(bench::now_ms() - start);
  }
  return bench::percentile(samples, 50);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::ScratchDir scratch;
  const fs::path home = scratch.path() / "home";
  setenv("HOME", home.c_str(), 1);
  setenv("OMP_THREAD_LIMIT", "1", 1);  // the same as the document's own tesseract runs
  const fs::path bin = home / ".lirvex" / "bin";
  fs::create_directories(bin);
  fs::create_directories(home / ".lirvex" / "models");
  std::ofstream(home / ".lirvex" / "models" / "ggml-base.en.bin") << std::string(1'000'001, 'm');
  {
    std::ofstream w(bin / "whisper-cli");
    w << "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n[ -n \"$out\" ] || exit 0  # a readiness question\n"
         "echo 'the tide tables for the harbour are posted at the ferry office every morning' > \"$out.txt\"\n";
  }
  ::chmod((bin / "whisper-cli").c_str(), 0755);

  const fs::path image = scratch.path() / "sign.png";
  const fs::path audio = scratch.path() / "minute.wav";
  if (!run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=white:s=1280x720", "-vf",
            "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:text='HARBOUR TIDE TABLES "
            "0615':fontsize=64:fontcolor=black:x=40:y=300",
            "-frames:v", "1", image.native()}) ||
      !run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=60", audio.native()})) {
    std::fprintf(stderr, "ffmpeg could not make the inputs\n");
    return 1;
  }

  const double doc_ms = median_ms(runs, [&] { return indexer::media::ocr::extract_image_text(image).ok(); });
  const double tess_ms =
      median_ms(runs, [&] { return run({"tesseract", image.native(), "stdout", "-l", "eng", "--psm", "6", "tsv"}); });
  std::printf("image document: %8.1f ms   tesseract alone: %8.1f ms   ratio %.2f\n", doc_ms, tess_ms, doc_ms / tess_ms);

  const fs::path wav = scratch.path() / "direct.wav";
  const double audio_ms = median_ms(runs, [&] { return indexer::media::whisper::transcribe_media(audio).ok(); });
  const double ffmpeg_ms = median_ms(runs, [&] {
    (void)util::process::run({"ffmpeg", "-hide_banner", "-i", audio.native()});
    return run({"ffmpeg", "-y", "-loglevel", "error", "-i", audio.native(), "-vn", "-ac", "1", "-ar", "16000", "-f",
                "wav", wav.native()});
  });
  std::printf("audio document per minute: %8.1f ms   ffmpeg alone: %8.1f ms   ratio %.2f\n", audio_ms, ffmpeg_ms,
              audio_ms / ffmpeg_ms);
  return 0;
}
