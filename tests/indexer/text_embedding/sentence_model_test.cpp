/*
 * Loads a small sentence model from a folder and checks its vectors, its length limit and its load
 * errors. Reference texts and vectors come from expected.json in the model's folder, and
 * expect_close compares them number by number. Tests that need another mix of files build a
 * temporary folder from copies, since the outcome of load depends on what the folder holds. Each
 * load result is checked before use, as it carries either a model or an error text.
 */
#include "indexer/text_embedding/sentence_model.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace te = indexer::text_embedding;
namespace fs = std::filesystem;
using testsupport::tiny_model_dir;

namespace {

// EXPECT is used because ASSERT cannot leave a function that returns a value; after a failed parse
// the caller still goes on with doc.
util::Json read_expected() {
  util::Json doc;
  EXPECT_TRUE(util::json_parse(testsupport::read_file(tiny_model_dir() / "expected.json"), doc));
  return doc;
}

// The size check has to be fatal, or the loop could read past the end of want. It leaves only this
// helper, so the calling test carries on. The tolerance is absolute: 0.10001 passes against 0.1,
// 0.10003 does not.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-5) << what << " [" << i << "]";
}

}  // namespace

TEST(SentenceModel, PooledVectorsMatchTheNumpyReference) {
  auto model = te::SentenceModel::load(tiny_model_dir());
  ASSERT_TRUE(model) << model.error();
  const util::Json expected = read_expected();
  EXPECT_EQ((*model)->max_length(), expected["max_length"].get<size_t>());
  for (const auto& c : expected["cases"]) {
    const std::string text = c["text"].get<std::string>();
    auto got = (*model)->embed({text});
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    expect_close(got->front(), c["embedding"].get<std::vector<double>>(), text);
  }
}

TEST(SentenceModel, ABatchGivesWhatSingleTextsGive) {
  // Padding to the longest text must not leak into the shorter texts' means.
  auto model = te::SentenceModel::load(tiny_model_dir());
  ASSERT_TRUE(model) << model.error();
  // The texts differ in length, so the shorter ones are padded in the batch but not when embedded
  // alone.
  const std::vector<std::string> texts = {"cat", "the red car has a fast engine and a new wheel", "apple juice"};
  auto batch = (*model)->embed(texts);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto single = (*model)->embed({texts[i]});
    ASSERT_TRUE(single) << single.error();
    std::vector<double> want(single->front().begin(), single->front().end());
    expect_close((*batch)[i], want, texts[i]);
  }
  // Having no texts is a valid request: the call succeeds with an empty list.
  auto none = (*model)->embed({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SentenceModel, VocabFileFolderGivesTheSameVectors) {
  testsupport::TempDir dir;
  // tokenizer.json is left out of the copy, so the vocabulary has to come from vocab.txt.
  for (const char* name : {"model.onnx", "vocab.txt", "config.json", "sentence_bert_config.json"})
    fs::copy_file(tiny_model_dir() / name, dir / name);
  auto model = te::SentenceModel::load(dir.path());
  ASSERT_TRUE(model) << model.error();
  const util::Json expected = read_expected();
  for (const auto& c : expected["cases"]) {
    auto got = (*model)->embed({c["text"].get<std::string>()});
    ASSERT_TRUE(got) << got.error();
    expect_close(got->front(), c["embedding"].get<std::vector<double>>(), c["text"].get<std::string>());
  }
}

// The optional files are consulted in order and the result is capped by the position table: a
// sentence setting of 100 with a table of 40 gives 40. With none of the files present the limit is
// 512.
TEST(SentenceModel, MaximumLengthComesFromTheModelFiles) {
  struct Case {
    const char* name;
    const char* sentence_config;   // nullptr: no file
    const char* tokenizer_config;  // nullptr: no file
    const char* config;            // nullptr: no file
    size_t want;
  } cases[] = {
      {"sentence-transformers setting first", R"({"max_seq_length": 16})", R"({"model_max_length": 30})",
       R"({"max_position_embeddings": 40})", 16},
      {"tokenizer setting next", nullptr, R"({"model_max_length": 30})", R"({"max_position_embeddings": 40})", 30},
      {"unlimited tokenizer setting", nullptr, R"({"model_max_length": 1000000000000000019884624838656})",
       R"({"max_position_embeddings": 40})", 40},
      {"capped by the position table", R"({"max_seq_length": 100})", nullptr, R"({"max_position_embeddings": 40})",
       40},
      {"nothing known", nullptr, nullptr, nullptr, 512},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's settings files from deciding the next.
    testsupport::TempDir dir;
    fs::copy_file(tiny_model_dir() / "model.onnx", dir / "model.onnx");
    fs::copy_file(tiny_model_dir() / "tokenizer.json", dir / "tokenizer.json");
    if (c.sentence_config) testsupport::write_file(dir / "sentence_bert_config.json", c.sentence_config);
    if (c.tokenizer_config) testsupport::write_file(dir / "tokenizer_config.json", c.tokenizer_config);
    if (c.config) testsupport::write_file(dir / "config.json", c.config);
    auto model = te::SentenceModel::load(dir.path());
    ASSERT_TRUE(model) << c.name << ": " << model.error();
    EXPECT_EQ((*model)->max_length(), c.want) << c.name;
  }
  auto fixed = te::SentenceModel::load(tiny_model_dir(), 1, 8);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ((*fixed)->max_length(), 8u);
  // Eight words plus [CLS] and [SEP] would make ten ids, which are cut to 8.
  EXPECT_EQ((*fixed)->tokenizer().encode("apple apple apple apple apple apple apple apple", 8).ids.size(), 8u);
}

TEST(SentenceModel, BrokenFoldersFailToLoadWithAReason) {
  struct Case {
    const char* name;
    std::vector<const char*> copied;
    std::string model_bytes;  // replaces model.onnx when not empty
    const char* reason;
  } cases[] = {
      {"empty folder", {}, "", "model.onnx"},
      {"no tokenizer", {"model.onnx"}, "", "tokenizer"},
      {"model is not ONNX", {"tokenizer.json"}, "not a model", "could not load the model"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    for (const char* name : c.copied) fs::copy_file(tiny_model_dir() / name, dir / name);
    if (!c.model_bytes.empty()) testsupport::write_file(dir / "model.onnx", c.model_bytes);
    auto model = te::SentenceModel::load(dir.path());
    ASSERT_FALSE(model) << c.name;
    // Only part of the message is compared, so its wording may change around that part. The empty
    // folder lacks the tokenizer too, but the reason must name model.onnx.
    EXPECT_NE(model.error().find(c.reason), std::string::npos) << c.name << ": " << model.error();
  }
}
