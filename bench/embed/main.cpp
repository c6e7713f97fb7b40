// Embeddings per second with a model of the all-MiniLM-L6-v2 shape (random weights), through the
// text-embedding component and through indexer::embedder::embed_text, against ONNX Runtime called
// directly with the same token ids in the same run; one intra-op thread, then the runtime's default.
// Last, a file of 20 chunks embedded in one run against one run per chunk.
#include "../common/bench.h"
#include "indexer/embedder.h"
#include "indexer/text_embedding/model_hub.h"
#include "indexer/text_embedding/sentence_model.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <thread>

namespace te = indexer::text_embedding;
namespace fs = std::filesystem;

namespace {

// ONNX Runtime with nothing around it: the token ids go in, the hidden states come out.
class DirectRun {
 public:
  DirectRun(const fs::path& model, int threads) {
    Ort::SessionOptions options;
    if (threads > 0) options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session_ = Ort::Session(env_, model.c_str(), options);
  }
  size_t run(const te::Encoding& e) {
    const std::array<int64_t, 2> shape{1, int64_t(e.ids.size())};
    auto ids = e.ids, mask = e.attention_mask, types = e.type_ids;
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

  for (int threads : {1, 0}) {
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

    double component_ms = 0, direct_ms = 0;
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < texts.size(); ++i) {  // alternate, so drifts of the machine hit both alike
        double t = bench::now_ms();
        auto v = (*model)->embed({texts[i]});
        component_ms += bench::now_ms() - t;
        if (!v) return 1;
        t = bench::now_ms();
        direct.run(encodings[i]);
        direct_ms += bench::now_ms() - t;
      }
    const double n = double(rounds * texts.size());
    std::printf("%s (texts of %zu tokens on average)\n", threads == 1 ? "one thread" : "all threads (runtime default)",
                tokens / texts.size());
    std::printf("  ONNX Runtime directly (baseline)   %7.1f embeddings/s\n", n / direct_ms * 1000.0);
    std::printf("  text-embedding component           %7.1f embeddings/s  time ratio %5.3f\n", n / component_ms * 1000.0,
                component_ms / direct_ms);

    if (threads == 0) {
      // The embedder as the indexer calls it, with the model found in its cache folder.
      bench::ScratchDir home;
      setenv("HOME", home.path().c_str(), 1);
      setenv(te::kHubUrlEnv, "http://127.0.0.1:1", 1);
      te::HubOptions hub;
      hub.repo = te::kMiniLmRepo;
      hub.revision = te::kMiniLmRevision;
      const auto folder = te::model_folder(indexer::embedder::cache_dir(), hub);
      fs::create_directories(folder);
      for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "sentence_bert_config.json"})
        fs::create_symlink(fs::absolute(model_dir / name), folder / name);
      std::ofstream(folder / ".complete") << hub.revision;
      if (!indexer::embedder::try_init()) return 1;
      (void)indexer::embedder::embed_text(texts[0]);
      double embedder_ms = 0;
      direct_ms = 0;
      for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < texts.size(); ++i) {
          double t = bench::now_ms();
          (void)indexer::embedder::embed_text(texts[i]);
          embedder_ms += bench::now_ms() - t;
          t = bench::now_ms();
          direct.run(encodings[i]);
          direct_ms += bench::now_ms() - t;
        }
      std::printf("  indexer::embedder::embed_text      %7.1f embeddings/s  time ratio %5.3f\n",
                  n / embedder_ms * 1000.0, embedder_ms / direct_ms);

      // A file of 20 chunks as the indexer stores it: one model run for all, against one run per chunk.
      const auto file_chunks = sample_texts(model_dir / "vocab.txt", 20, 110);
      double single_ms = 0, batched_ms = 0;
      for (int r = 0; r < rounds; ++r) {
        double t = bench::now_ms();
        for (const auto& text : file_chunks) (void)indexer::embedder::embed_text(text);
        single_ms += bench::now_ms() - t;
        t = bench::now_ms();
        (void)indexer::embedder::embed_texts(file_chunks);
        batched_ms += bench::now_ms() - t;
      }
      const double m = double(rounds * file_chunks.size());
      std::printf("a file of %zu chunks (%u hardware threads)\n", file_chunks.size(), std::thread::hardware_concurrency());
      std::printf("  one chunk per run (baseline)       %7.1f embeddings/s\n", m / single_ms * 1000.0);
      std::printf("  indexer::embedder::embed_texts     %7.1f embeddings/s  speed-up %5.2f\n", m / batched_ms * 1000.0,
                  single_ms / batched_ms);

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
        (void)indexer::embedder::embed_text(long_query);
        query_ms += bench::now_ms() - t;
      }
      std::printf("a query of %zu MB (%zu words)\n", long_query.size() >> 20, spaces / rounds);
      std::printf("  reading its bytes once (baseline)  %7.2f ms\n", read_ms / rounds);
      std::printf("  indexer::embedder::embed_text      %7.2f ms  time ratio %7.1f\n", query_ms / rounds,
                  query_ms / read_ms);
    }
  }
  return 0;
}
