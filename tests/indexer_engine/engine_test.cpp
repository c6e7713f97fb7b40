// The worker's check of the stored embedding engine, with the embedder the test program hands to the
// database: its model slot fills once, so every test runs in a process of its own (CTest runs each alone).
#include "indexer/queue/worker.h"
#include "indexer/text_embedding/embedder.h"

#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "support/text_embedder.h"
#include "support/test_models.h"
#include "support/wait_until.h"
#include "util/path_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using testsupport::wait_until;
using namespace std::chrono_literals;
using indexer::worker::IndexerHandle;

namespace {

// The tiny test model, loaded: embedding then really comes from a model.
void fill_model_slot() {
  // One intra-op thread: the runtime then works on the calling thread, where the model mutex orders it.
  auto loaded = indexer::text_embedding::SentenceModel::load(testsupport::tiny_model_dir(), 1);
  ASSERT_TRUE(loaded) << loaded.error();
  auto model = std::make_unique<indexer::embedder::Model>();
  model->model = std::move(*loaded);
  testsupport::embedder()->adopt(std::move(model));
}

// A loaded model whose every call fails.
void fill_failing_model_slot() {
  auto model = std::make_unique<indexer::embedder::Model>();
  model->poisoned = true;
  testsupport::embedder()->adopt(std::move(model));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::full_disk::install();  // before the database opens: it writes through the layer
    auto opened = db::Database::open(dir / "vault.db", testsupport::db_options());
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    testsupport::write_file(dir / "v" / "a.md", "# A\n\nsome words\n");
  }
  std::optional<std::string> label() {
    auto v = db->get_setting("embedding_engine");
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  void stop(const std::shared_ptr<IndexerHandle>& h) {
    h->request_stop();
    EXPECT_TRUE(wait_until([&] { return h.use_count() == 1; }));
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  db::DatabasePtr db;
};

}  // namespace

// Vectors stored while the model was missing are hash vectors: the label says so, and once the model is
// there the worker re-embeds the vault and only then claims the model's label.
TEST_F(EngineTest, HashVectorsAreReEmbeddedOnceTheModelLoads) {
  if (testsupport::embedder()->model()) GTEST_SKIP() << "needs a process whose model slot is still empty";
  auto h = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                           testsupport::embedder());
  h->enqueue_path(dir / "v" / "a.md");  // before the worker starts: its first sleep comes after the file
  ASSERT_TRUE(IndexerHandle::spawn_worker(h));
  ASSERT_TRUE(wait_until([&] { return h->status().indexed_count == 1 && h->worker_sleeps() >= 1; }));
  EXPECT_EQ(label(), std::optional<std::string>("hash-fallback"));
  EXPECT_EQ(h->status().indexed_count, 1u);  // gone to sleep with no model: nothing to re-embed

  fill_model_slot();
  EXPECT_TRUE(wait_until([&] { return label() == std::optional<std::string>("minilm-l6-v2-content"); }));
  EXPECT_EQ(h->status().indexed_count, 2u);
  stop(h);
}

TEST_F(EngineTest, StartRequeuesTheVaultOnceWhenTheLabelDiffers) {
  fill_model_slot();
  for (const char* stored : {"", "other-engine"}) {
    SCOPED_TRACE(stored);
    if (*stored) {
      ASSERT_TRUE(db->set_setting("embedding_engine", stored));
    }
    auto first = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                                 testsupport::embedder());
    ASSERT_TRUE(first->index_file(dir / "v" / "a.md"));
    ASSERT_TRUE(IndexerHandle::spawn_worker(first));
    ASSERT_TRUE(wait_until([&] { return label() == std::optional<std::string>("minilm-l6-v2-content"); }));
    EXPECT_EQ(first->status().indexed_count, 1u);
    stop(first);

    // The next start finds the label in place and queues nothing.
    auto second = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                                  testsupport::embedder());
    ASSERT_TRUE(IndexerHandle::spawn_worker(second));
    ASSERT_TRUE(wait_until([&] { return second->worker_sleeps() >= 1; }));  // started and found nothing to do
    EXPECT_EQ(second->status(), (indexer::worker::IndexerStatus{true, 0, std::nullopt, 0, 0}));
    stop(second);
  }
}

// A model that is loaded but fails on a call stores hash vectors for that file: the label says so (so the
// next start re-embeds), and the worker does not re-queue the vault again and again meanwhile.
TEST_F(EngineTest, VectorsFromAFailedModelCallAreLabelledHash) {
  if (testsupport::embedder()->model()) GTEST_SKIP() << "needs a process whose model slot is still empty";
  fill_failing_model_slot();
  ASSERT_TRUE(db->set_setting("embedding_engine", "minilm-l6-v2-content"));
  auto h = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                           testsupport::embedder());
  ASSERT_TRUE(h->index_file(dir / "v" / "a.md"));
  EXPECT_EQ(label(), std::optional<std::string>("hash-fallback"));

  ASSERT_TRUE(IndexerHandle::spawn_worker(h));
  // Asleep after the one re-embedding: the failed call queued nothing more.
  ASSERT_TRUE(wait_until([&] { return h->status().indexed_count == 1 && h->worker_sleeps() >= 1; }));
  EXPECT_EQ(h->status().indexed_count, 1u);  // re-embedded once at start, then left alone
  EXPECT_EQ(h->status().queue_depth, 0u);
  EXPECT_EQ(label(), std::optional<std::string>("hash-fallback"));
  stop(h);
}

// Re-embedding that meets a full disk keeps the file for a later try: until that try has stored the model's
// vectors, the label does not claim them (then the next start would leave the old vectors for good).
TEST_F(EngineTest, TheLabelWaitsForFilesKeptForAFullDiskRetry) {
  if (testsupport::embedder()->model()) GTEST_SKIP() << "needs a process whose model slot is still empty";
  auto h = std::make_shared<IndexerHandle>(db, std::make_shared<const indexer::media::tools::Settings>(),
                                           testsupport::embedder());
  ASSERT_TRUE(h->index_file(dir / "v" / "a.md"));  // hash vectors: the model is not there yet
  ASSERT_EQ(label(), std::optional<std::string>("hash-fallback"));
  fill_model_slot();
  h->set_full_disk_retry(50ms);
  {
    testsupport::full_disk::Scoped full;
    ASSERT_TRUE(IndexerHandle::spawn_worker(h));
    ASSERT_TRUE(wait_until([&] { return h->kept_for_retry().size() == 1; }));
    // Tried again while the disk stays full: the worker has been idle with the file kept meanwhile.
    const unsigned long refused = testsupport::full_disk::refused_writes();
    ASSERT_TRUE(wait_until([&] { return testsupport::full_disk::refused_writes() > refused + 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return label() == std::optional<std::string>("minilm-l6-v2-content"); }));
  EXPECT_TRUE(h->kept_for_retry().empty());
  stop(h);
}
