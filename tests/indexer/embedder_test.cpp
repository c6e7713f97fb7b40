/*
 * Checks how text becomes a vector of 384 floats: by the model when one is loaded, otherwise by a
 * hash of the characters, with blank text giving zeros. The formula, the clean-up of case and
 * spaces and the stored byte form are tested directly. The loaded model, the record that loading
 * was tried and the retry interval belong to the whole process, so tests that touch them run in a
 * fresh one. Those tests set HOME before the first call, since the model cache lies under it.
 */
#include "fake_hub.h"
#include "indexer/embedder.h"
#include "indexer/text_embedding/model_hub.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace emb = indexer::embedder;
namespace fs = std::filesystem;

namespace {

// Adds up in double so that the helper's own rounding stays well below the 1e-6 tolerance used by
// its callers.
float norm_of(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return float(std::sqrt(s));
}

// Comparing bytes and not values tells -0.0 from 0.0 and lets a NaN equal itself. The size is
// compared first, which keeps memcmp inside both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The hash embedding written out plainly for ASCII text that is already lower case with single spaces.
std::vector<float> plain_hash(const std::string& ascii) {
  // The steps stay in single precision and in this order, because float sums depend on both and
  // the result is compared bit for bit.
  std::vector<float> e(384, 0.0f);
  for (size_t i = 0; i < ascii.size(); ++i) {
    float c = float(static_cast<unsigned char>(ascii[i]));
    // The position counts from one: in "ab", "a" gives 97 * 1 = 97 and "b" gives 98 * 2 = 196, so
    // the same letters in another order give another vector.
    float a = c * (float(i) + 1.0f);
    e[i % 384] = e[i % 384] + 0.01f * std::sin(a);
    // Cosines start at slot 13 and move seven slots per character: 13, 20, 27 and so on. At i = 53
    // the sum is 384, which wraps to slot 0.
    e[(13 + 7 * i) % 384] = e[(13 + 7 * i) % 384] + 0.01f * std::cos(a);
  }
  // Summed in float, unlike norm_of, since a double sum could round to a different last bit.
  float sum = 0.0f;
  for (float x : e) sum = sum + x * x;
  // The lower bound prevents a division by zero when every slot is zero, as for an empty text.
  float n = std::max(std::sqrt(sum), 1e-8f);
  for (float& x : e) x = x / n;
  return e;
}

// Both vectors must have the same length and neither may be all zeros, or the division has no
// meaning.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot / (norm_of(a) * norm_of(b));
}

}  // namespace

TEST(Embedder, HashEmbeddingFollowsTheFormulaBitForBit) {
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "wrap around ";
  // The final blank has to go: hash_embedding trims it, while plain_hash would count it as a
  // character. That leaves 1199 characters, enough to wrap round the 384 slots three times.
  long_text.pop_back();
  for (const std::string text : {"a", "ab c", "the quick brown fox", long_text.c_str()})
    EXPECT_TRUE(same_bits(emb::hash_embedding(text), plain_hash(text))) << text;
}

TEST(Embedder, HashEmbeddingOfOneCharacterHasSineAtZeroAndCosineAtThirteen) {
  // Two of these lie outside ASCII, where plain_hash cannot be used because it works on bytes. The
  // expected values show that the code point is hashed: U+65E5 enters the sine as 26085, not as
  // three UTF-8 bytes.
  for (char32_t c : {U'a', U'7', U'é', U'日'}) {
    std::u32string one(1, c);
    std::string utf8;
    if (c < 0x80) utf8 = std::string(1, char(c));
    else if (c == U'é') utf8 = "\xC3\xA9";
    else utf8 = "\xE6\x97\xA5";
    const auto e = emb::hash_embedding(utf8);
    const float s = 0.01f * std::sin(float(c)), co = 0.01f * std::cos(float(c));
    // With a single character just two slots are filled, so the length comes from those two values
    // alone.
    const float n = std::sqrt(s * s + co * co);
    for (size_t i = 0; i < e.size(); ++i) {
      if (i == 0) EXPECT_EQ(e[i], s / n) << utf8;
      else if (i == 13) EXPECT_EQ(e[i], co / n) << utf8;
      else EXPECT_EQ(e[i], 0.0f) << utf8 << " [" << i << "]";
    }
  }
}

TEST(Embedder, HashEmbeddingIgnoresCaseAndWhiteSpaceRuns) {
  struct Case {
    const char* text;
    const char* same_as;
  } cases[] = {
      {"  Hello \t  WORLD\n foo ", "hello world foo"},
      {"\xC2\xA0" "Caf\xC3\x89\xE2\x80\x83" "Bar\xE3\x80\x80", "caf\xC3\xA9 bar"},    // Unicode spaces and capitals
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // a word-final capital sigma
      {"\xC4\xB0", "i\xCC\x87"},                                                  // one letter, two lower-case ones
  };
  for (const auto& c : cases) {
    const auto e = emb::hash_embedding(c.text);
    // Both texts go through the same function, so equal bits mean they were brought to the same
    // characters at the same positions. A lower-case form that is one character longer would shift
    // all that follows it.
    EXPECT_TRUE(same_bits(e, emb::hash_embedding(c.same_as))) << c.text;
    EXPECT_NEAR(norm_of(e), 1.0f, 1e-6f) << c.text;
  }
}

// U+2003 counts as blank just as an ordinary space does, and the answer keeps its 384 values, so
// callers need no special length for blank text.
TEST(Embedder, BlankTextsEmbedToZeros) {
  // No model is consulted for a blank text, so this holds in any process state.
  for (const char* text : {"", "   ", " \t\r\n ", "\xE2\x80\x83"})
    EXPECT_EQ(emb::embed_text(text), std::vector<float>(384, 0.0f)) << text;
}

TEST(Embedder, StoredFormIsLittleEndianAndRoundTripsBitForBit) {
  // Negative zero, NaN, infinity and the smallest denormal are values that a detour through text
  // or arithmetic could change, so they show that the bits are copied as they are.
  const std::vector<float> values = {1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                                     -123.456f};
  const std::string bytes = emb::embedding_to_bytes(values);
  ASSERT_EQ(bytes.size(), 24u);
  // 1.0f has the bits 3F800000, stored lowest byte first. The explicit length is needed because
  // the literal begins with zero bytes, which would otherwise end the string at once.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3F", 4));
  EXPECT_TRUE(same_bits(emb::bytes_to_embedding(bytes), values));

  // Four bytes make one value and a remainder is dropped: 1537 bytes still give 384 values, 5 give
  // one and 3 give none.
  struct Case {
    size_t bytes, values;
  } sizes[] = {{1536, 384}, {1537, 384}, {5, 1}, {3, 0}, {0, 0}};
  for (const auto& s : sizes) EXPECT_EQ(emb::bytes_to_embedding(std::string(s.bytes, '\x01')).size(), s.values);
}

TEST(Embedder, WithoutAModelEveryTextGetsTheHashEmbedding) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::FakeHub hub(testsupport::tiny_model_dir());
    // The hub answers, but with an error, so loading fails at the download and the reason can be
    // looked for in the log.
    hub.set_mode(testsupport::FakeHub::Mode::Status, 503);
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    testsupport::ScopedEnv hub_env(indexer::text_embedding::kHubUrlEnv, hub.url().c_str());

    testing::internal::CaptureStderr();
    emb::warmup();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(emb::MODEL.get(), nullptr);
    // The try is recorded although it failed; the absent model alone would not tell a failed load
    // from one not yet tried.
    EXPECT_TRUE(emb::INIT_TRIED.is_set());
    EXPECT_EQ(err.rfind("[embedder] initialising the embedding component failed, using the hash fallback: ", 0), 0u)
        << err;
    EXPECT_NE(err.find("HTTP 503"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(emb::cache_dir()));
    EXPECT_EQ(emb::cache_dir(), home.path() / ".lirvex" / "models" / "text-embedding");
    // The baseline for the checks below: an unchanged count means no new try, a higher one means
    // the hub was asked again.
    const int after_warmup = hub.requests();
    EXPECT_GT(after_warmup, 0);

    emb::warmup();  // the second warm-up does not try again
    const auto v = emb::embed_text("  Some TEXT  ");  // nor does a text within the minute after a failure
    EXPECT_EQ(hub.requests(), after_warmup);
    EXPECT_TRUE(same_bits(v, emb::hash_embedding("some text")));

    // Changed only now, because the call above had to run under the default interval to show that
    // it holds back a new try.
    emb::set_retry_interval(std::chrono::milliseconds(0));
    testing::internal::CaptureStderr();
    const auto w = emb::embed_text("Some text");  // once the interval has passed, a text tries again
    err = testing::internal::GetCapturedStderr();
    EXPECT_GT(hub.requests(), after_warmup);
    EXPECT_NE(err.find("[embedder] initialising the embedding component failed"), std::string::npos);
    EXPECT_TRUE(same_bits(w, v));
    EXPECT_EQ(emb::MODEL.get(), nullptr);
  });
}

TEST(Embedder, DownloadsTheModelOnceAndUsesIt) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::FakeHub hub(testsupport::tiny_model_dir());
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    testsupport::ScopedEnv hub_env(indexer::text_embedding::kHubUrlEnv, hub.url().c_str());

    util::Json expected;
    ASSERT_TRUE(util::json_parse(testsupport::read_file(testsupport::tiny_model_dir() / "expected.json"), expected));
    const auto& first = expected["cases"][0];

    testing::internal::CaptureStderr();
    // The blanks added round the text must not reach the model, or the result would miss the
    // expected values.
    const auto v = emb::embed_text("  " + first["text"].get<std::string>() + "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole output is compared, so a second load or an extra warning would fail here.
    EXPECT_EQ(err, "[embedder] MiniLM ready (minilm-l6-v2-content)\n");
    ASSERT_NE(emb::MODEL.get(), nullptr);
    EXPECT_EQ(emb::try_init(), emb::MODEL.get());

    // The tiny model's 32 values, padded with zeros to 384, unit length.
    ASSERT_EQ(v.size(), 384u);
    const auto want = first["embedding"].get<std::vector<double>>();
    // A small tolerance is allowed because the expected numbers come from a file and not from the
    // same arithmetic. Positions past the model's own values must be zero.
    for (size_t i = 0; i < 384; ++i) EXPECT_NEAR(v[i], i < want.size() ? want[i] : 0.0, 2e-5) << i;
    EXPECT_NEAR(norm_of(v), 1.0f, 1e-6f);

    const int requests = hub.requests();
    const auto related = emb::embed_text("my puppy and the kitten");
    const auto unrelated = emb::embed_text("fuel for the truck engine");
    const auto query = emb::embed_text("the dog has a tail");
    // Only the order of the two similarities is tested, since the exact figures depend on the
    // model.
    EXPECT_GT(cosine(query, related), cosine(query, unrelated));
    EXPECT_EQ(hub.requests(), requests);
  });
}

TEST(Embedder, ConcurrentLoadsAgreeOnOneModel) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    testsupport::install_tiny_model();  // already in the cache: no network needed

    testing::internal::CaptureStderr();
    emb::Model* got[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes to its own slot, so the array needs no lock; it is read only after all of
    // them have been joined.
    for (auto& g : got) threads.emplace_back([&g] { g = emb::try_init(); });
    for (auto& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // Loaded once: the first callers wait for one load instead of each loading (or downloading) their own.
    EXPECT_EQ(err, "[embedder] MiniLM ready (minilm-l6-v2-content)\n");
    ASSERT_NE(emb::MODEL.get(), nullptr);
    for (auto* g : got) EXPECT_EQ(g, emb::MODEL.get());
    EXPECT_EQ(emb::embed_text("apple").size(), 384u);
  });
}

TEST(Embedder, TextsEmbeddedTogetherMatchTextsEmbeddedOneByOne) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    // Before the model: each text gets its hash embedding, blanks zeros.
    emb::set_retry_interval(std::chrono::hours(1));
    testing::internal::CaptureStderr();
    // With an hour between tries, the batch call below does not start another load after this one.
    emb::warmup();
    const auto hashed = emb::embed_texts({"Apple Juice", "  ", "car"});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(hashed.size(), 3u);
    EXPECT_TRUE(same_bits(hashed[0], emb::hash_embedding("apple juice")));
    EXPECT_TRUE(same_bits(hashed[1], std::vector<float>(384, 0.0f)));
    EXPECT_TRUE(same_bits(hashed[2], emb::hash_embedding("car")));

    testsupport::install_tiny_model();
    // The hour set above has to be taken back, so that the model just installed can be loaded at
    // once.
    emb::set_retry_interval(std::chrono::milliseconds(0));
    testing::internal::CaptureStderr();
    ASSERT_NE(emb::try_init(), nullptr);
    testing::internal::GetCapturedStderr();
    // Texts of very different lengths, so that most are padded, more of them than one run takes, and a
    // blank one among them.
    std::vector<std::string> texts;
    // Five texts more than one run holds, so the list needs a second, partly filled run and the
    // results must still come back in the order given.
    for (size_t i = 0; i < emb::kBatchTexts + 5; ++i) {
      std::string t = "  note " + std::to_string(i);
      // The word count jumps about: text 5 gets 35 words, text 6 only 2. Neighbours in a run
      // therefore need very different amounts of padding.
      for (size_t w = 0; w < (i * 7) % 40; ++w) t += w % 3 ? " engine" : " apple juice";
      texts.push_back(i == 3 ? " \n" : t);
    }
    const auto together = emb::embed_texts(texts);
    ASSERT_EQ(together.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const auto alone = emb::embed_text(texts[i]);
      ASSERT_EQ(together[i].size(), 384u);
      // Padding and the other texts of a run must not influence a result, apart from tiny rounding
      // differences.
      for (size_t k = 0; k < 384; ++k) ASSERT_NEAR(together[i][k], alone[k], 1e-6f) << "text " << i << " value " << k;
    }
    EXPECT_TRUE(emb::embed_texts({}).empty());
  });
}
