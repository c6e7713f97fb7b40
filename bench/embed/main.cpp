// Embeddings per second with a model of the all-MiniLM-L6-v2 shape (random weights), through the
// text-embedding component and through indexer::embedder::embed_text, against ONNX Runtime called
// directly with the same token ids and the same session settings (idle pool threads sleep rather than
// spin, as in the component) in the same run; one intra-op thread, then one per hardware thread as the
// application sets it. Then a file of 20 chunks embedded in one run, against the runtime called directly
// with the same batch.
#include "../common/bench.h"
#include "indexer/text_embedding/embedder.h"
#include "indexer/text_embedding/model_hub.h"
#include "indexer/text_embedding/sentence_model.h"

#include <onnxruntime_cxx_api.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <thread>

namespace te = indexer::text_embedding;
namespace fs = std::filesystem;

namespace {

// ONNX Runtime with nothing around it: the token ids go in, the hidden states come out. The session is set
// up as the component sets up its own.
class DirectRun {
 public:
  DirectRun(const fs::path& model, int threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session_ = Ort::Session(env_, model.c_str(), options);
  }
  size_t run(const te::Encoding& e) { return run(std::vector<te::Encoding>{e}, 0); }
  // One run over the batch, each text padded to the longest.
  size_t run(const std::vector<te::Encoding>& batch, int64_t pad_id) {
    size_t seq = 1;
    for (const auto& e : batch) seq = std::max(seq, e.ids.size());
    std::vector<int64_t> ids(batch.size() * seq, pad_id), mask(batch.size() * seq, 0), types(batch.size() * seq, 0);
    for (size_t b = 0; b < batch.size(); ++b) {
      std::copy(batch[b].ids.begin(), batch[b].ids.end(), ids.begin() + ptrdiff_t(b * seq));
      std::copy(batch[b].attention_mask.begin(), batch[b].attention_mask.end(), mask.begin() + ptrdiff_t(b * seq));
      std::copy(batch[b].type_ids.begin(), batch[b].type_ids.end(), types.begin() + ptrdiff_t(b * seq));
    }
    const std::array<int64_t, 2> shape{int64_t(batch.size()), int64_t(seq)};
    std::array<Ort::Value, 3> inputs = {
        Ort::Value::CreateTensor<int64_t>(memory_, ids.data(), ids.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(memory_, mask.data(), mask.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(memory_, types.data(), types.size(), shape.data(), 2)};
    const char* in_names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* out_names[] = {"last_hidden_state"};
    auto out = session_.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 1);
    return out[0].GetTensorTypeAndShapeInfo().GetElementCount();
  }

 private:
  Ort::Env env_{ORT_LOGGING_LEVEL_WARNING, "bench"};
  Ort::Session session_{nullptr};
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

// CPU time of the whole process (every thread), in milliseconds: the threads a run really kept busy.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
         (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

std::vector<std::string> sample_texts(const fs::path& vocab_file, size_t count, size_t words) {
  std::vector<std::string> vocab;
  std::ifstream in(vocab_file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '[' && line.rfind("##", 0) != 0 && line.size() > 2) vocab.push_back(line);
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (size_t t = 0; t < count; ++t) {
    std::string text;
    for (size_t w = 0; w < words; ++w) text += (w ? (w % 12 ? " " : ". ") : "") + vocab[rng() % vocab.size()];
    texts.push_back(text);
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path model_dir = argc > 1 ? fs::path(argv[1]) : fs::path(LIRVEX_FULL_MODEL_DIR);
  if (auto ok = te::init_onnx_runtime(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  const auto texts = sample_texts(model_dir / "vocab.txt", 16, 110);
  const int rounds = 3;
  const int all_threads = int(std::max(1u, std::thread::hardware_concurrency()));

  for (int threads : {1, all_threads}) {
    auto model = te::SentenceModel::load(model_dir, threads);
    if (!model) {
      std::fprintf(stderr, "load failed: %s\n", model.error().c_str());
      return 1;
    }
    DirectRun direct(model_dir / "model.onnx", threads);
    std::vector<te::Encoding> encodings;
    size_t tokens = 0;
    for (const auto& t : texts) {
      encodings.push_back((*model)->tokenizer().encode(t, (*model)->max_length()));
      tokens += encodings.back().ids.size();
    }
    (void)(*model)->embed({texts[0]});  // warm both
    direct.run(encodings[0]);

    double component_ms = 0, direct_ms = 0, component_cpu = 0, direct_cpu = 0;
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < texts.size(); ++i) {  // alternate, so drifts of the machine hit both alike
        double c = cpu_ms(), t = bench::now_ms();
        auto v = (*model)->embed({texts[i]});
        component_ms += bench::now_ms() - t;
        component_cpu += cpu_ms() - c;
        if (!v) return 1;
        c = cpu_ms(), t = bench::now_ms();
        direct.run(encodings[i]);
        direct_ms += bench::now_ms() - t;
        direct_cpu += cpu_ms() - c;
      }
    const double n = double(rounds * texts.size());
    std::printf("%d intra-op thread%s of %u hardware threads (texts of %zu tokens on average, one text per run)\n", threads,
                threads == 1 ? "" : "s", std::thread::hardware_concurrency(), tokens / texts.size());
    std::printf("  ONNX Runtime directly (baseline)   %7.1f embeddings/s  (%.1f cores busy)\n", n / direct_ms * 1000.0,
                direct_cpu / direct_ms);
    std::printf("  text-embedding component           %7.1f embeddings/s  (%.1f cores busy)\n", n / component_ms * 1000.0,
                component_cpu / component_ms);
    std::printf("text-embedding component, %d thread%s: time x%.3f vs ONNX Runtime directly\n", threads,
                threads == 1 ? "" : "s", component_ms / direct_ms);

    if (threads == all_threads) {
      // The embedder as the indexer calls it, with the model found in its cache folder.
      bench::ScratchDir home;
      setenv("HOME", home.path().c_str(), 1);
      setenv(te::kHubUrlEnv, "http://127.0.0.1:1", 1);
      const auto embedder = indexer::embedder::Embedder::create();
      te::HubOptions hub;
      hub.repo = te::kMiniLmRepo;
      hub.revision = te::kMiniLmRevision;
      const auto folder = te::model_folder(embedder->cache_dir(), hub);
      fs::create_directories(folder);
      for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "sentence_bert_config.json"})
        fs::create_symlink(fs::absolute(model_dir / name), folder / name);
      std::ofstream(folder / ".complete") << hub.revision;
      if (!embedder->try_init()) return 1;
      (void)embedder->embed_text(texts[0]);
      double embedder_ms = 0;
      direct_ms = 0;
      for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < texts.size(); ++i) {
          double t = bench::now_ms();
          (void)embedder->embed_text(texts[i]);
          embedder_ms += bench::now_ms() - t;
          t = bench::now_ms();
          direct.run(encodings[i]);
          direct_ms += bench::now_ms() - t;
        }
      std::printf("  indexer::embedder::embed_text      %7.1f embeddings/s\n", n / embedder_ms * 1000.0);
      std::printf("indexer::embedder::embed_text: time x%.3f vs ONNX Runtime directly\n", embedder_ms / direct_ms);

      // A file of 20 chunks as the indexer stores it: one model run for all, against the runtime given the
      // same batch directly, and against one run per chunk.
      const auto file_chunks = sample_texts(model_dir / "vocab.txt", 20, 110);
      std::vector<te::Encoding> file_encodings;
      for (const auto& text : file_chunks)
        file_encodings.push_back((*model)->tokenizer().encode(text, (*model)->max_length()));
      const int64_t pad = (*model)->tokenizer().pad_id();
      direct.run(file_encodings, pad);
      double single_ms = 0, batched_ms = 0, direct_batch_ms = 0;
      for (int r = 0; r < rounds; ++r) {
        double t = bench::now_ms();
        for (const auto& text : file_chunks) (void)embedder->embed_text(text);
        single_ms += bench::now_ms() - t;
        t = bench::now_ms();
        (void)embedder->embed_texts(file_chunks);
        batched_ms += bench::now_ms() - t;
        t = bench::now_ms();
        direct.run(file_encodings, pad);
        direct_batch_ms += bench::now_ms() - t;
      }
      const double m = double(rounds * file_chunks.size());
      std::printf("a file of %zu chunks (%d intra-op threads)\n", file_chunks.size(), threads);
      std::printf("  ONNX Runtime directly, one run of the batch (baseline) %7.1f embeddings/s\n",
                  m / direct_batch_ms * 1000.0);
      std::printf("  indexer::embedder::embed_texts, one run             %7.1f embeddings/s\n", m / batched_ms * 1000.0);
      std::printf("  indexer::embedder::embed_text, one run per chunk    %7.1f embeddings/s\n", m / single_ms * 1000.0);
      std::printf("indexer::embedder::embed_texts: time x%.3f vs ONNX Runtime directly with the same batch\n",
                  batched_ms / direct_batch_ms);
      std::printf("indexer::embedder::embed_texts: time x%.3f vs one run per chunk\n", batched_ms / single_ms);

      // A query of a million words: embedding it should cost about what reading its bytes once costs, as
      // only the words within the model's length are encoded.
      std::string long_query;
      for (int r = 0; long_query.size() < 6'000'000; ++r) long_query += texts[r % texts.size()] + " ";
      double read_ms = 0, query_ms = 0;
      size_t spaces = 0;
      for (int r = 0; r < rounds; ++r) {
        double t = bench::now_ms();
        spaces += static_cast<size_t>(std::count(long_query.begin(), long_query.end(), ' '));
        read_ms += bench::now_ms() - t;
        t = bench::now_ms();
        (void)embedder->embed_text(long_query);
        query_ms += bench::now_ms() - t;
      }
      std::printf("a query of %zu MB (%zu words)\n", long_query.size() >> 20, spaces / rounds);
      std::printf("  reading its bytes once (baseline)  %7.2f ms\n", read_ms / rounds);
      std::printf("  indexer::embedder::embed_text      %7.2f ms\n", query_ms / rounds);
      std::printf("embedding a query of %zu MB: time x%.1f vs reading its bytes once\n", long_query.size() >> 20,
                  query_ms / read_ms);
    }
  }
  return 0;
}
