/*
 * Runs an ONNX sentence model that turns texts into normalised vectors in the same order. create
 * gets the files through fetch_files and passes the folder to load, which opens the runtime, reads
 * the tokenizer and the length limit, and builds the session with its input and output names in
 * Impl. embed then tokenizes the texts, pads them into one rectangle, runs the session once and
 * averages the token vectors where the model has not done so. Models share one runtime
 * environment, so init_onnx_runtime has to succeed before other Ort objects are made.
 */
#include "indexer/text_embedding/sentence_model.h"

#include "indexer/text_embedding/model_hub.h"
#include "util/json.h"
#include "util/private_module.h"

#include <onnxruntime_cxx_api.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

namespace indexer::text_embedding {
namespace {

// The error message for a missing API spells this number out, so the two change together.
constexpr uint32_t kOrtApiVersion = 20;

// The runtime's bound API and its one environment, which every model's sessions share.
struct OnnxRuntime {
  Ort::Env* env = nullptr;
};

util::Result<OnnxRuntime> open_onnx_runtime() {
  using GetApiBase = const OrtApiBase* (*)();
  void* library = nullptr;
  std::string failure;
  for (const char* name : {LIRVEX_ORT_LIBRARY, "libonnxruntime.so.1"}) {
    if ((library = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    const char* why = dlerror();
    failure = why ? why : name;
  }
  if (!library) return util::err("ONNX Runtime could not be loaded: " + failure);
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
  const OrtApi* api = base ? base->GetApi(kOrtApiVersion) : nullptr;
  if (!api) return util::err("ONNX Runtime does not offer API version 20");
  // The Ort C++ classes call through the table set here, so this comes before the first of them,
  // the Env below.
  Ort::InitApi(api);
  try {
    // Kept with the runtime: loaded models are never released before exit.
    return OnnxRuntime{new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "lirvex")};
  } catch (const std::exception& e) {
    return util::err(std::string("ONNX Runtime could not start: ") + e.what());
  }
}

util::Result<const OnnxRuntime*> onnx_runtime() { return util::kept_module<OnnxRuntime>(open_onnx_runtime); }

// A file that is missing or does not parse gives a null value, which the callers treat like a file
// without the setting, so optional files need no separate check.
util::Json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Json();
  std::ostringstream ss;
  ss << in.rdbuf();
  util::Json out;
  if (!util::json_parse(ss.str(), out, nullptr, 64)) return util::Json();
  return out;
}

// 0 stands for "not set": a missing key, a value that is no integer, and a zero or negative one
// all end there, and model_max_length moves on to its next source.
size_t positive_size(const util::Json& doc, const char* key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer() || it->get<int64_t>() <= 0) return 0;
  return static_cast<size_t>(it->get<int64_t>());
}

// The model's own limit: sentence-transformers' setting, else the tokenizer's, capped by the position table.
size_t model_max_length(const std::filesystem::path& folder) {
  // For example, 512 positions and a max_seq_length of 256 give 256. Without max_seq_length, a
  // tokenizer value of 1000000 is dropped and the 512 positions apply.
  const size_t positions = positive_size(read_json_file(folder / "config.json"), "max_position_embeddings");
  size_t limit = positive_size(read_json_file(folder / "sentence_bert_config.json"), "max_seq_length");
  if (limit == 0) {
    limit = positive_size(read_json_file(folder / "tokenizer_config.json"), "model_max_length");
    if (limit > 100000) limit = 0;  // the "unlimited" sentinel of tokenizer configs
  }
  if (limit == 0) limit = positions ? positions : 512;
  if (positions) limit = std::min(limit, positions);
  return limit;
}

// create fetches tokenizer.json, so the vocab.txt branch serves folders given to load directly.
// Such a vocabulary is read as lower-case unless do_lower_case is a boolean false.
util::Result<Tokenizer> load_tokenizer(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / "tokenizer.json", ec)) return Tokenizer::from_json_file(folder / "tokenizer.json");
  if (std::filesystem::exists(folder / "vocab.txt", ec)) {
    const util::Json config = read_json_file(folder / "tokenizer_config.json");
    bool lowercase = true;
    if (config.is_object() && config.contains("do_lower_case") && config["do_lower_case"].is_boolean())
      lowercase = config["do_lower_case"].get<bool>();
    return Tokenizer::from_vocab_file(folder / "vocab.txt", lowercase);
  }
  return util::err("model folder has neither tokenizer.json nor vocab.txt");
}

enum class Input { Ids, Mask, TypeIds };

}  // namespace

// The runtime is opened when the first model loads, so a process that never embeds (an MCP session that ends
// before the warm-up gets far) does not pay for mapping it.
util::Status init_onnx_runtime() {
  auto runtime = onnx_runtime();
  if (!runtime) return std::move(runtime).take_error();
  return {};
}

// Dereferences without a check, so it may be called only after init_onnx_runtime has succeeded, as
// load does.
Ort::Env& onnx_env() { return *(*onnx_runtime())->env; }

struct SentenceModel::Impl {
  Tokenizer tokenizer;
  size_t max_length = 0;
  Ort::Session session{nullptr};
  std::vector<std::string> input_names;
  // Runs parallel to input_names: inputs[i] tells which buffer embed passes under input_names[i].
  std::vector<Input> inputs;
  std::string output_name;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  explicit Impl(Tokenizer t) : tokenizer(std::move(t)) {}
};

SentenceModel::SentenceModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr needs that to delete it.
SentenceModel::~SentenceModel() = default;

const Tokenizer& SentenceModel::tokenizer() const { return impl_->tokenizer; }
size_t SentenceModel::max_length() const { return impl_->max_length; }

util::Result<std::unique_ptr<SentenceModel>> SentenceModel::load(const std::filesystem::path& folder, int threads,
                                                                 size_t max_length) {
  // Has to come before Impl is built, because its MemoryInfo member already calls the runtime.
  if (auto ok = init_onnx_runtime(); !ok) return std::move(ok).take_error();
  std::error_code ec;
  // create stores the model at the top of the folder; the second place tried has the same
  // subfolder as the hub repository.
  std::filesystem::path model_file = folder / "model.onnx";
  if (!std::filesystem::exists(model_file, ec)) model_file = folder / "onnx" / "model.onnx";
  if (!std::filesystem::exists(model_file, ec)) return util::err("model folder has no model.onnx");
  auto tokenizer = load_tokenizer(folder);
  if (!tokenizer) return std::move(tokenizer).take_error();

  auto impl = std::make_unique<Impl>(std::move(*tokenizer));
  impl->max_length = max_length ? max_length : model_max_length(folder);
  try {
    Ort::SessionOptions options;
    if (threads > 0) options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    // Idle pool threads sleep instead of spinning: on a busy machine spinning threads starve the ones
    // with work, and one embedding run became several times slower than on a single thread.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    impl->session = Ort::Session(onnx_env(), model_file.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < impl->session.GetInputCount(); ++i) {
      std::string name = impl->session.GetInputNameAllocated(i, allocator).get();
      if (name == "input_ids") impl->inputs.push_back(Input::Ids);
      else if (name == "attention_mask") impl->inputs.push_back(Input::Mask);
      else if (name == "token_type_ids") impl->inputs.push_back(Input::TypeIds);
      else return util::err("model has an unknown input " + name);
      impl->input_names.push_back(std::move(name));
    }
    // input_ids is the one input a model must have; the mask and type ids are passed where the
    // model asks for them.
    if (std::find(impl->inputs.begin(), impl->inputs.end(), Input::Ids) == impl->inputs.end())
      return util::err("model has no input_ids input");
    std::vector<std::string> outputs;
    for (size_t i = 0; i < impl->session.GetOutputCount(); ++i)
      outputs.push_back(impl->session.GetOutputNameAllocated(i, allocator).get());
    if (outputs.empty()) return util::err("model has no output");
    // Starts from the first output and lets the preferred names replace it. The loop has no break,
    // so last_hidden_state wins when both exist.
    impl->output_name = outputs.front();
    for (const char* preferred : {"token_embeddings", "last_hidden_state"})
      if (std::find(outputs.begin(), outputs.end(), preferred) != outputs.end()) impl->output_name = preferred;
  } catch (const std::exception& e) {
    return util::err(std::string("could not load the model: ") + e.what());
  }
  return std::unique_ptr<SentenceModel>(new SentenceModel(std::move(impl)));
}

util::Result<std::unique_ptr<SentenceModel>> SentenceModel::create(const ModelOptions& options) {
  HubOptions hub;
  hub.base_url = options.hub_url;
  hub.repo = options.repo;
  hub.revision = options.revision;
  hub.connect_timeout_seconds = options.connect_timeout_seconds;
  hub.stall_timeout_seconds = options.stall_timeout_seconds;
  hub.show_progress = options.show_download_progress;
  const auto folder = model_folder(options.cache_dir, hub);
  // The third value marks a file as required. The optional ones supply the length limit, for which
  // model_max_length has a fallback. The model loses its onnx/ prefix locally and lands where load
  // looks first.
  const std::vector<HubFile> files = {
      {"onnx/model.onnx", "model.onnx", true, ""},
      {"tokenizer.json", "tokenizer.json", true, ""},
      {"config.json", "config.json", false, ""},
      {"sentence_bert_config.json", "sentence_bert_config.json", false, ""},
      {"tokenizer_config.json", "tokenizer_config.json", false, ""},
  };
  if (auto fetched = fetch_files(hub, files, folder); !fetched) return std::move(fetched).take_error();
  return load(folder, options.threads, options.max_length);
}

util::Result<std::vector<std::vector<float>>> SentenceModel::embed(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  if (texts.empty()) return out;
  Impl& m = *impl_;

  // Encode and pad to the longest text; padding carries mask 0 and does not count in the mean.
  std::vector<Encoding> encodings;
  // Starts at 1 so that the tensors have a non-zero width even when the encodings are empty.
  size_t seq = 1;
  for (const auto& t : texts) {
    encodings.push_back(m.tokenizer.encode(t, m.max_length));
    seq = std::max(seq, encodings.back().ids.size());
  }
  const size_t batch = texts.size();
  // Texts of 3 and 5 tokens give seq 5 and buffers of 10 values. Row b starts at b * 5, and the
  // last two places of row 0 keep the pad id with mask 0.
  std::vector<int64_t> ids(batch * seq, m.tokenizer.pad_id()), mask(batch * seq, 0), types(batch * seq, 0);
  for (size_t b = 0; b < batch; ++b) {
    const auto& e = encodings[b];
    std::copy(e.ids.begin(), e.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(b * seq));
    std::copy(e.attention_mask.begin(), e.attention_mask.end(), mask.begin() + static_cast<std::ptrdiff_t>(b * seq));
    std::copy(e.type_ids.begin(), e.type_ids.end(), types.begin() + static_cast<std::ptrdiff_t>(b * seq));
  }

  try {
    const std::array<int64_t, 2> shape{static_cast<int64_t>(batch), static_cast<int64_t>(seq)};
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (size_t i = 0; i < m.inputs.size(); ++i) {
      std::vector<int64_t>& data = m.inputs[i] == Input::Ids ? ids : m.inputs[i] == Input::Mask ? mask : types;
      // The tensor refers to the vector's memory and does not copy it, so ids, mask and types must
      // stay alive and unchanged until Run returns.
      values.push_back(Ort::Value::CreateTensor<int64_t>(m.memory, data.data(), data.size(), shape.data(), shape.size()));
      names.push_back(m.input_names[i].c_str());
    }
    const char* output_name = m.output_name.c_str();
    auto results = m.session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &output_name, 1);
    if (results.size() != 1 || !results[0].IsTensor()) return util::err("model gave no tensor");
    auto info = results[0].GetTensorTypeAndShapeInfo();
    // Checked before the data is read, because GetTensorData reinterprets the buffer without
    // converting it.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return util::err("model output is not float");
    const auto dims = info.GetShape();
    const float* data = results[0].GetTensorData<float>();

    // [batch, seq, hidden] holds a vector per token and is averaged here; [batch, hidden] is
    // already one vector per text and is copied as it is.
    if (dims.size() == 3 && dims[0] == static_cast<int64_t>(batch) && dims[1] == static_cast<int64_t>(seq)) {
      const size_t hidden = static_cast<size_t>(dims[2]);
      for (size_t b = 0; b < batch; ++b) {
        std::vector<float> pooled(hidden, 0.0f);
        float count = 0.0f;
        for (size_t t = 0; t < seq; ++t) {
          if (mask[b * seq + t] == 0) continue;
          const float* row = data + (b * seq + t) * hidden;
          for (size_t h = 0; h < hidden; ++h) pooled[h] += row[h];
          count += 1.0f;
        }
        // count is the number of unmasked tokens, 3 for a 3-token text padded to 5. The floor
        // keeps a text without tokens from dividing by zero; its vector stays zero.
        const float denom = std::max(count, 1e-9f);
        for (float& v : pooled) v /= denom;
        out.push_back(std::move(pooled));
      }
    } else if (dims.size() == 2 && dims[0] == static_cast<int64_t>(batch)) {
      const size_t hidden = static_cast<size_t>(dims[1]);
      for (size_t b = 0; b < batch; ++b) out.emplace_back(data + b * hidden, data + (b + 1) * hidden);
    } else {
      return util::err("model output has an unexpected shape");
    }
  } catch (const std::exception& e) {
    return util::err(std::string("model run failed: ") + e.what());
  }

  for (auto& v : out) {
    // Scales the vector to length 1, so {3, 4} becomes {0.6, 0.8}; the floor leaves an all-zero
    // vector as it is.
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    const float norm = std::max(std::sqrt(sum), 1e-12f);
    for (float& x : v) x /= norm;
  }
  return out;
}

}  // namespace indexer::text_embedding
