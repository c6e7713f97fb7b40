/*
 * Runs SentenceModel::create against a local FakeHub to check what a download leaves on disk and
 * when the network is used. A success must leave whole files plus a completion marker, which a
 * second create relies on to skip the hub; a failure must leave neither the marker nor a temporary
 * file. The last test checks how the hub's base address is chosen. The helpers keep the options
 * given to create and the folder inspected afterwards in step.
 */
#include "fake_hub.h"
#include "indexer/text_embedding/model_hub.h"
#include "indexer/text_embedding/sentence_model.h"
#include "support/temp_dir.h"
#include "support/test_models.h"

#include <gtest/gtest.h>

namespace te = indexer::text_embedding;
namespace fs = std::filesystem;
using testsupport::FakeHub;

namespace {

te::ModelOptions options_for(const FakeHub& hub, const fs::path& cache) {
  te::ModelOptions o;
  o.cache_dir = cache;
  o.hub_url = hub.url() + "/";  // a trailing slash is tolerated
  // Shorter than the 5 seconds for which the hub stalls, so it is the client that gives up first.
  o.stall_timeout_seconds = 1;
  return o;
}

// Builds the path from the same cache, repo and revision that create receives, so the tests look
// where the download went.
fs::path folder_of(const te::ModelOptions& o) {
  te::HubOptions hub;
  hub.repo = o.repo;
  hub.revision = o.revision;
  return te::model_folder(o.cache_dir, hub);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  // With an error code, a folder that was never created gives an empty list instead of an
  // exception. Sorting follows because directory order is unspecified.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ModelHub, DownloadsThePinnedRevisionOnceAndLoadsIt) {
  FakeHub hub(testsupport::tiny_model_dir());
  hub.set_missing("tokenizer_config.json");  // optional files may be absent
  testsupport::TempDir cache;
  const auto options = options_for(hub, cache.path());
  auto model = te::SentenceModel::create(options);
  ASSERT_TRUE(model) << model.error();
  auto v = (*model)->embed({"the red car"});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->front().size(), 32u);

  const std::string prefix = std::string(te::kMiniLmRepo) + "@" + te::kMiniLmRevision + ":";
  // The optional file is in this set because it was asked for, but not in the folder listing below
  // because the hub answered 404.
  EXPECT_EQ(hub.paths(), (std::set<std::string>{prefix + "onnx/model.onnx", prefix + "tokenizer.json",
                                                prefix + "config.json", prefix + "sentence_bert_config.json",
                                                prefix + "tokenizer_config.json"}));
  EXPECT_EQ(names_in(folder_of(options)), (std::vector<std::string>{".complete", "config.json", "model.onnx",
                                                                    "sentence_bert_config.json", "tokenizer.json"}));
  // The hub redirects this file to another path, so equal bytes show that the redirect was
  // followed and its target saved.
  EXPECT_EQ(testsupport::read_file(folder_of(options) / "model.onnx"),
            testsupport::read_file(testsupport::tiny_model_dir() / "model.onnx"));

  const int before = hub.requests();
  auto again = te::SentenceModel::create(options);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(hub.requests(), before);  // a complete folder never goes to the network
}

TEST(ModelHub, AFailedDownloadLeavesNoFileBehind) {
  struct Case {
    const char* name;
    FakeHub::Mode mode;
    int status;
    // Null leaves every file available. The case that names the tokenizer fails on that file
    // alone, so others may already be on disk, which is why the loop below compares contents
    // instead of expecting an empty folder.
    const char* missing;
    bool hub_down;
    const char* reason;
  } cases[] = {
      {"server error", FakeHub::Mode::Status, 500, nullptr, false, "HTTP 500"},
      {"required file missing", FakeHub::Mode::Serve, 0, "tokenizer.json", false, "tokenizer.json failed: HTTP 404"},
      {"connection cut part-way", FakeHub::Mode::Truncate, 0, nullptr, false, "onnx/model.onnx failed"},
      {"transfer stalls", FakeHub::Mode::Stall, 0, nullptr, false, "onnx/model.onnx failed"},
      {"nobody listening", FakeHub::Mode::Serve, 0, nullptr, true, "onnx/model.onnx failed"},
  };
  for (const auto& c : cases) {
    FakeHub hub(testsupport::tiny_model_dir());
    hub.set_mode(c.mode, c.status);
    if (c.missing) hub.set_missing(c.missing);
    testsupport::TempDir cache;
    const auto options = options_for(hub, cache.path());
    // The options already hold the address, and the port number stays the same after the stop, so
    // the client calls a port where the server no longer listens.
    if (c.hub_down) hub.stop();
    auto model = te::SentenceModel::create(options);
    ASSERT_FALSE(model) << c.name;
    EXPECT_NE(model.error().find(c.reason), std::string::npos) << c.name << ": " << model.error();
    // Only whole files ever appear; the folder is not marked complete.
    for (const auto& name : names_in(folder_of(options))) {
      EXPECT_NE(name.front(), '.') << c.name << ": " << name;  // no hidden temporary file left
      EXPECT_NE(name, ".complete") << c.name;
      EXPECT_EQ(testsupport::read_file(folder_of(options) / name),
                testsupport::read_file(testsupport::tiny_model_dir() / name))
          << c.name << ": " << name;
    }
  }
}

TEST(ModelHub, BaseAddressComesFromTheEnvironmentWhenNotGiven) {
  te::HubOptions o;
  {
    testsupport::ScopedEnv env(te::kHubUrlEnv, nullptr);
    EXPECT_EQ(te::hub_base_url(o), te::kPublicHubUrl);
  }
  {
    testsupport::ScopedEnv env(te::kHubUrlEnv, "http://127.0.0.1:9/hub/");
    // The trailing slash is removed, so a path can be appended without doubling it.
    EXPECT_EQ(te::hub_base_url(o), "http://127.0.0.1:9/hub");
    // The variable is still set in this scope, so the next check shows that an explicit address
    // wins over the environment, which in turn wins over the public default.
    o.base_url = "http://127.0.0.1:8";
    EXPECT_EQ(te::hub_base_url(o), "http://127.0.0.1:8");
  }
}
