// Media documents: time per image document and per minute of audio, and how much of it is the helper
// programs themselves. The baseline runs tesseract (one page mode, as the document's first try does) and
// ffmpeg (probe and 16 kHz mono extraction) directly on the same files in the same run; the ratio is the
// document's time over the helpers' own. whisper-cli is not packaged for Debian, so a stand-in that writes a
// fixed transcript takes its place; real speech recognition would add its own time on top of both sides.
//
//
// Warm start: N media files in a watch folder (pictures, audio and short videos) indexed by two starts of the
// worker, with counting stand-ins for tesseract and whisper-cli and a counting wrapper of the real ffmpeg.
// The baseline is a third start after the records of the notes are removed, which is what every start cost
// before they were kept: the same files, the same helpers, in the same run.
//
//   bench_media [runs] [N]   (defaults 5 and 12; median of the runs; scratch files go under TMPDIR)
#include "../common/bench.h"
#include "account/home.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/media/ocr.h"
#include "indexer/media/tools.h"
#include "indexer/media/whisper.h"
#include "indexer/queue/worker.h"
#include "indexer/text_embedding/embedder.h"
#include "util/path_text.h"
#include "util/process.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The helpers as the application ships them: found in their real places, under their own time limits.
const indexer::media::tools::SettingsPtr kTools = std::make_shared<const indexer::media::tools::Settings>();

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

void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << body;
  ::chmod(path.c_str(), 0755);
}

// A helper that adds one line to `log` per run (readiness questions answered and not counted), then `body`.
void counting_program(const fs::path& path, const fs::path& log, const std::string& body) {
  write_program(path, "#!/bin/sh\ncase \"$1\" in --version|-version|--help) echo 1.0; exit 0;; esac\necho run >> '" +
                          log.string() + "'\n" + body);
}

size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// One start: the account's database opened anew, a fresh worker, the walk of the watch folder, and the wait
// until its queue is done. Returns the seconds it took.
double start_once(const fs::path& watch, const std::shared_ptr<indexer::embedder::Embedder>& embedder) {
  auto db = account::open_user_database("bench", db::OpenOptions{.embedder = embedder->text_embedder()});
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
    std::exit(1);
  }
  const double t0 = bench::now_ms();
  auto handle = std::make_shared<indexer::worker::IndexerHandle>(*db, kTools, embedder);
  handle->enqueue_dir(watch);
  if (!indexer::worker::IndexerHandle::spawn_worker(handle)) std::exit(1);
  while (!handle->status().idle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds = (bench::now_ms() - t0) / 1000.0;
  handle->request_stop();
  while (handle.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return seconds;
}

// Pictures, five-second sounds and six-second clips in turn, made by the real ffmpeg.
bool make_media(const std::string& ffmpeg, const fs::path& out, int i) {
  std::vector<std::string> argv{ffmpeg, "-y", "-loglevel", "error", "-f", "lavfi", "-i"};
  switch (i % 3) {
    case 0:
      argv.insert(argv.end(), {"color=c=0x" + std::to_string(100000 + i) + ":s=320x200", "-frames:v", "1"});
      break;
    case 1:
      argv.insert(argv.end(), {"sine=frequency=440:duration=5"});
      break;
    default:
      argv.insert(argv.end(), {"testsrc=size=320x240:rate=10:duration=6", "-f", "lavfi", "-i",
                               "sine=frequency=330:duration=6", "-shortest", "-pix_fmt", "yuv420p"});
      break;
  }
  argv.push_back(out.native());
  return run(argv);
}

int warm_start(const fs::path& scratch, int n, const std::shared_ptr<indexer::embedder::Embedder>& embedder) {
  const fs::path home = scratch / "warm-home";
  const fs::path watch = scratch / "watch";
  setenv("HOME", home.c_str(), 1);
  const fs::path bin = home / ".lirvex" / "bin";
  fs::create_directories(bin);
  fs::create_directories(home / ".lirvex" / "models");
  fs::create_directories(watch);
  std::ofstream(home / ".lirvex" / "models" / "ggml-base.en.bin") << std::string(1'000'001, 'm');
  const fs::path runs = scratch / "helper-runs.txt";
  counting_program(bin / "tesseract", runs,
                   "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\t"
                   "height\\tconf\\ttext\\n5\\t1\\t1\\t1\\t1\\t1\\t2\\t2\\t20\\t10\\t96\\tTIDE\\n'\n");
  counting_program(bin / "whisper-cli", runs,
                   "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                   "echo 'the tide tables are posted at the ferry office every morning' > \"$out.txt\"\n");
  const std::string ffmpeg = indexer::media::tools::which(*kTools, "ffmpeg").value_or("ffmpeg").native();
  counting_program(bin / "ffmpeg", runs, "exec '" + ffmpeg + "' \"$@\"\n");

  auto meta = db::Database::open(account::meta_db_path(), db::OpenOptions{.embedder = embedder->text_embedder()});
  auto db = account::open_user_database("bench", db::OpenOptions{.embedder = embedder->text_embedder()});
  if (!meta || !db || !(*meta)->set_setting("active_user_id", "bench") || !(*db)->set_watch_roots({watch})) {
    std::fprintf(stderr, "could not set up the account\n");
    return 1;
  }
  std::vector<fs::path> originals;
  for (int i = 0; i < n; ++i) {
    const char* ext = i % 3 == 0 ? ".png" : i % 3 == 1 ? ".wav" : ".mp4";
    const fs::path out = watch / ("file-" + std::to_string(i) + ext);
    if (!make_media(ffmpeg, out, i)) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", out.c_str());
      return 1;
    }
    originals.push_back(out);
  }

  const double first_s = start_once(watch, embedder);
  const size_t first_runs = lines_in(runs);
  const double second_s = start_once(watch, embedder);
  const size_t second_runs = lines_in(runs) - first_runs;
  for (const auto& o : originals) (void)(*db)->forget_note_source(util::path_to_text(o));
  const double baseline_s = start_once(watch, embedder);
  const size_t baseline_runs = lines_in(runs) - first_runs - second_runs;

  std::printf("first start:  %4zu helper runs for %d new files        %7.2f s\n", first_runs, n, first_s);
  std::printf("second start: %4zu helper runs for %d unchanged files  %7.2f s\n", second_runs, n, second_s);
  std::printf("baseline (the same start without the note records): %zu helper runs  %7.2f s   "
              "time ratio second/baseline %.3f\n",
              baseline_runs, baseline_s, second_s / baseline_s);
  return second_runs == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 12;
  // An unreachable model hub: the hash embedding, never a model download.
  setenv("LIRVEX_MODEL_HUB_URL", "http://127.0.0.1:9", 1);
  const auto embedder = indexer::embedder::Embedder::create({.retry_interval = std::chrono::hours(24)});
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

  const double doc_ms = median_ms(runs, [&] { return indexer::media::ocr::extract_image_text(*kTools, image).ok(); });
  const double tess_ms =
      median_ms(runs, [&] { return run({"tesseract", image.native(), "stdout", "-l", "eng", "--psm", "6", "tsv"}); });
  std::printf("image document: %8.1f ms   tesseract alone: %8.1f ms   ratio %.2f\n", doc_ms, tess_ms, doc_ms / tess_ms);

  const fs::path wav = scratch.path() / "direct.wav";
  const double audio_ms = median_ms(runs, [&] { return indexer::media::whisper::transcribe_media(*kTools, audio).ok(); });
  const double ffmpeg_ms = median_ms(runs, [&] {
    (void)util::process::run({"ffmpeg", "-hide_banner", "-i", audio.native()});
    return run({"ffmpeg", "-y", "-loglevel", "error", "-i", audio.native(), "-vn", "-ac", "1", "-ar", "16000", "-f",
                "wav", wav.native()});
  });
  std::printf("audio document per minute: %8.1f ms   ffmpeg alone: %8.1f ms   ratio %.2f\n", audio_ms, ffmpeg_ms,
              audio_ms / ffmpeg_ms);
  return warm_start(scratch.path(), files, embedder);
}
