// The speech model's fetch from a fake hub, checked by digest.
#include "indexer/media/speech_model_files.h"
#include "indexer/media/tools.h"
#include "indexer/text_embedding/fake_hub.h"
#include "support/media_machine.h"
#include "support/test_models.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace speech = indexer::media::speech;

TEST(SpeechModel, FetchedOnceFromTheHubAndCheckedByDigest) {
  testsupport::MediaMachine m;
  testsupport::FakeHub hub(testsupport::tiny_speech_model_dir());
  // Sends the downloads to the local hub, which has to be running first to give its URL.
  testsupport::ScopedEnv hub_env("LIRVEX_MODEL_HUB_URL", hub.url().c_str());

  // A file that differs from its published digest is refused and never kept.
  const auto wrong = testsupport::tiny_speech_source(std::string(64, '0'));
  EXPECT_FALSE(speech::model_present(wrong));
  auto refused = speech::ensure_model(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "download of encoder_model.onnx failed: the file did not match its published digest");
  // The kind is "damaged" for bytes that do not match, as against "refused" below for a source
  // that may not be fetched at all.
  EXPECT_EQ(refused.error_kind(), util::ErrorKind::damaged);
  // The rejected file must not stay under its final name, where a later call could take it for the
  // model.
  EXPECT_FALSE(fs::exists(speech::model_folder(wrong) / "encoder_model.onnx"));
  EXPECT_FALSE(speech::model_present(wrong));

  const auto source = testsupport::tiny_speech_source();
  ASSERT_TRUE(speech::ensure_model(source));
  EXPECT_TRUE(speech::model_present(source));
  EXPECT_EQ(speech::model_folder(source), m.home / ".lirvex" / "models" / "speech" / "tests--tiny-speech" / "r1");
  // Read after the first fetch and before the second call, so an equal count afterwards means that
  // a model already in place costs no request.
  const int requests = hub.requests();
  ASSERT_TRUE(speech::ensure_model(source));
  EXPECT_EQ(hub.requests(), requests);

  // A source without digests is never fetched.
  auto unpinned = source;
  // One missing digest is enough to make the whole source unpinned. The copy names the model that
  // was just fetched, so the refusal holds even with those files on disk.
  unpinned.files[1].sha256.clear();
  EXPECT_FALSE(unpinned.pinned());
  EXPECT_EQ(speech::ensure_model(unpinned).error_kind(), util::ErrorKind::refused);
}

TEST(SpeechModel, TheBuildPinsThePublishedFiles) {
  // Revision and digests belong together: moving to another commit means changing the revision and
  // each digest whose file changed.
  const auto pinned = indexer::media::tools::pinned_speech_model();
  EXPECT_TRUE(pinned.pinned());
  EXPECT_EQ(pinned.repo, "onnx-community/whisper-tiny.en");
  // The commit those digests belong to, never a branch that moves on.
  EXPECT_EQ(pinned.revision, "2575352d61be1bf7225cf8f8b268a4678025fc58");
  // Stops the test before the indexing below if the list is shorter. The digests are compared by
  // position, so the order of the files counts too.
  ASSERT_EQ(pinned.files.size(), 3u);
  EXPECT_EQ(pinned.files[0].sha256, "e93ec822f16a8fd264e7de972ad17d615ea7334b75a52d54c50c2e18dd503a25");
  EXPECT_EQ(pinned.files[1].sha256, "c0592d0749413c960569e1c7fb806b060d5d18f3ebad4a95cbf9a77dc6e9be52");
  EXPECT_EQ(pinned.files[2].sha256, "5eb60cec1e77aeeb6869a2bb5a8e01a84c3fe5d072d75369343021fe6f5310d0");
}
