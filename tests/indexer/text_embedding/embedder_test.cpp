/*
 * Checks that texts become 384-value vectors: from a model when one is loaded, from a hash formula
 * when none is or the model fails, and zeros for blank texts. The hash tests compare bits against
 * a plain second implementation or values worked out in place. The tests that load a model run
 * through in_fresh_process with HOME pointing at a temporary directory, and meet either a FakeHub
 * or a model already in the cache. Order matters in them: HOME and the hub's mode are set before
 * the embedder is created, and stderr is captured before the load that writes to it.
 */
#include "fake_hub.h"
#include "indexer/text_embedding/embedder.h"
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

// Sums in double so that rounding over 384 squares stays well below the 1e-6 tolerance used on the
// result.
float norm_of(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return float(std::sqrt(s));
}

// Compares bit patterns, which float equality cannot do: -0.0 differs from 0.0 here, and a NaN
// matches a NaN with the same bits. The sizes are compared first because memcmp reads a.size()
// floats from both.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The hash embedding written out plainly for ASCII text that is already lower case with single spaces.
std::vector<float> plain_hash(const std::string& ascii) {
  // Each character adds to two slots. In "ab", 'a' (97) at index 0 has the angle 97 and goes to
  // slots 0 and 13; 'b' (98) at index 1 has the angle 196 and goes to slots 1 and 20. Slots wrap
  // at 384, so index 53 puts its cosine in slot 0 (13 + 371 = 384).
  std::vector<float> e(384, 0.0f);
  for (size_t i = 0; i < ascii.size(); ++i) {
    float c = float(static_cast<unsigned char>(ascii[i]));
    float a = c * (float(i) + 1.0f);
    // The order and float width of these steps are part of the expected value: float addition is
    // not associative, so summing in another order or in double can change the last bits and fail
    // same_bits.
    e[i % 384] = e[i % 384] + 0.01f * std::sin(a);
    e[(13 + 7 * i) % 384] = e[(13 + 7 * i) % 384] + 0.01f * std::cos(a);
  }
  float sum = 0.0f;
  for (float x : e) sum = sum + x * x;
  // The floor keeps an empty text from dividing zero by zero: its sum is 0, n becomes 1e-8 and the
  // values stay 0.
  float n = std::max(std::sqrt(sum), 1e-8f);
  for (float& x : e) x = x / n;
  return e;
}

// Needs b to be at least as long as a, and neither to be all zeros: a zero norm makes this 0/0, a
// NaN, and a comparison with NaN is false.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot / (norm_of(a) * norm_of(b));
}

}  // namespace

TEST(Embedder, HashEmbeddingFollowsTheFormulaBitForBit) {
  std::string long_text;
  // 12 characters times 100, less the last space, make 1199, so the sine slots wrap past 384 three
  // times. The last space has to go because the embedder trims it and plain_hash would hash it.
  for (int i = 0; i < 100; ++i) long_text += "wrap around ";
  long_text.pop_back();
  for (const std::string text : {"a", "ab c", "the quick brown fox", long_text.c_str()})
    EXPECT_TRUE(same_bits(emb::hash_embedding(text), plain_hash(text))) << text;
}

TEST(Embedder, HashEmbeddingOfOneCharacterHasSineAtZeroAndCosineAtThirteen) {
  // The hash works on code points, not bytes: é is one step with the value 233, though it takes
  // two bytes in UTF-8. Hashing bytes would also fill slots 1 and 20, which must be zero here.
  for (char32_t c : {U'a', U'7', U'é', U'日'}) {
    std::u32string one(1, c);
    std::string utf8;
    if (c < 0x80) utf8 = std::string(1, char(c));
    else if (c == U'é') utf8 = "\xC3\xA9";
    else utf8 = "\xE6\x97\xA5";
    const auto e = emb::hash_embedding(utf8);
    const float s = 0.01f * std::sin(float(c)), co = 0.01f * std::cos(float(c));
    // Squares are added in slot order, 0 before 13, as a loop over the whole vector would do, so
    // the exact comparisons below can hold.
    const float n = std::sqrt(s * s + co * co);
    for (size_t i = 0; i < e.size(); ++i) {
      if (i == 0) EXPECT_EQ(e[i], s / n) << utf8;
      else if (i == 13) EXPECT_EQ(e[i], co / n) << utf8;
      else EXPECT_EQ(e[i], 0.0f) << utf8 << " [" << i << "]";
    }
  }
}

TEST(Embedder, HashEmbeddingIgnoresCaseAndWhiteSpaceRuns) {
  // Some literals are split after an escape because a hex escape swallows the hex digits that
  // follow it: joined to "Caf", the escape A0 would take in C, a and f as well.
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
    EXPECT_TRUE(same_bits(e, emb::hash_embedding(c.same_as))) << c.text;
    EXPECT_NEAR(norm_of(e), 1.0f, 1e-6f) << c.text;
  }
}

TEST(Embedder, BlankTextsEmbedToZeros) {
  // No model is consulted for a blank text, so this holds whatever the model's state.
  const auto embedder = emb::Embedder::create();
  // The last text is U+2003, an em space, so blankness has to be decided by Unicode white space
  // and not just by ASCII.
  for (const char* text : {"", "   ", " \t\r\n ", "\xE2\x80\x83"})
    EXPECT_EQ(embedder->embed_text(text), std::vector<float>(384, 0.0f)) << text;
}

// The database keeps what it was handed: the embedder outlives its creator's reference, and a model that
// fails on a call gives the hash embedding, counted on the calling thread.
TEST(Embedder, TheDatabaseFormKeepsTheEmbedderAndCountsHashFallbacks) {
  auto embedder = emb::Embedder::create();
  // A weak pointer lets the test see whether the embedder is alive without keeping it alive
  // itself.
  const std::weak_ptr<emb::Embedder> weak = embedder;
  auto failing = std::make_unique<emb::Model>();
  failing->poisoned = true;
  // Ownership moves into the embedder, so the returned raw pointer is what the test has left to
  // identify the model by.
  emb::Model* adopted = embedder->adopt(std::move(failing));
  EXPECT_EQ(embedder->model(), adopted);
  EXPECT_EQ(embedder->adopt(std::make_unique<emb::Model>()), adopted);  // the first one stays

  const db::TextEmbedder handed = embedder->text_embedder();
  // Drops the test's own reference; from here on only what the handed form holds can keep the
  // embedder from being destroyed.
  embedder.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_TRUE(handed.model_loaded());
  EXPECT_TRUE(same_bits(handed.embed("Some Text"), emb::hash_embedding("some text")));
  const auto embedded = handed.embed_all({"a b", " ", "c"});
  // The flag covers the whole call: two of the three texts were hashed, and the blank one between
  // them does not clear it.
  EXPECT_TRUE(embedded.hashed);
  const auto& all = embedded.vectors;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(same_bits(all[0], emb::hash_embedding("a b")));
  EXPECT_TRUE(same_bits(all[1], std::vector<float>(384, 0.0f)));
  // Blank texts get zeros, which are no hash vectors.
  const auto blank = handed.embed_all({" ", ""});
  EXPECT_FALSE(blank.hashed);
  EXPECT_EQ(blank.vectors.size(), 2u);
}

TEST(Embedder, StoredFormIsLittleEndianAndRoundTripsBitForBit) {
  const std::vector<float> values = {1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                                     -123.456f};
  const std::string bytes = emb::embedding_to_bytes(values);
  // Six floats of four bytes each. 1.0f is 0x3F800000, so its lowest byte comes first as 00 00 80
  // 3F; the expected string needs its explicit length because it begins with a zero byte.
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3F", 4));
  EXPECT_TRUE(same_bits(emb::bytes_to_embedding(bytes), values));

  // The count is the byte length divided by four, rounded down: 1537 bytes give 384 values and one
  // leftover byte is dropped, while 3 bytes give none.
  struct Case {
    size_t bytes, values;
  } sizes[] = {{1536, 384}, {1537, 384}, {5, 1}, {3, 0}, {0, 0}};
  for (const auto& s : sizes) EXPECT_EQ(emb::bytes_to_embedding(std::string(s.bytes, '\x01')).size(), s.values);
}

TEST(Embedder, WithoutAModelEveryTextGetsTheHashEmbedding) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::FakeHub hub(testsupport::tiny_model_dir());
    hub.set_mode(testsupport::FakeHub::Mode::Status, 503);
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    const auto embedder = emb::Embedder::create({.hub_url = hub.url()});

    testing::internal::CaptureStderr();
    embedder->warmup();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(embedder->model(), nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the reason that follows is checked separately.
    EXPECT_EQ(err.rfind("[embedder] initialising the embedding component failed, using the hash fallback: ", 0), 0u)
        << err;
    EXPECT_NE(err.find("HTTP 503"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(embedder->cache_dir()));
    EXPECT_EQ(embedder->cache_dir(), home.path() / ".lirvex" / "models" / "text-embedding");
    // The baseline for the next step. Its exact size is left open, since only a change in it would
    // show another attempt.
    const int after_warmup = hub.requests();
    EXPECT_GT(after_warmup, 0);

    const auto v = embedder->embed_text("  Some TEXT  ");  // no new try within the minute after a failure
    EXPECT_EQ(hub.requests(), after_warmup);
    EXPECT_TRUE(same_bits(v, emb::hash_embedding("some text")));

    // With no interval to wait, a second warm-up still does not try again, but the next text does.
    const auto eager = emb::Embedder::create({.hub_url = hub.url(), .retry_interval = std::chrono::milliseconds(0)});
    testing::internal::CaptureStderr();
    eager->warmup();
    // Both embedders use the same hub and its counter keeps running, so this attempt is measured
    // against after_warmup and not against zero.
    const int after_eager_warmup = hub.requests();
    EXPECT_GT(after_eager_warmup, after_warmup);
    eager->warmup();
    EXPECT_EQ(hub.requests(), after_eager_warmup);
    const auto w = eager->embed_text("Some text");
    // This capture spans the failed warm-up and the failed attempt made by embed_text, so the
    // message is looked for anywhere in it.
    err = testing::internal::GetCapturedStderr();
    EXPECT_GT(hub.requests(), after_eager_warmup);
    EXPECT_NE(err.find("[embedder] initialising the embedding component failed"), std::string::npos);
    EXPECT_TRUE(same_bits(w, v));
    EXPECT_EQ(eager->model(), nullptr);
  });
}

TEST(Embedder, DownloadsTheModelOnceAndUsesIt) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::FakeHub hub(testsupport::tiny_model_dir());
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    const fs::path cache = home.path() / "elsewhere";
    const auto embedder = emb::Embedder::create({.cache_dir = cache, .hub_url = hub.url()});

    util::Json expected;
    ASSERT_TRUE(util::json_parse(testsupport::read_file(testsupport::tiny_model_dir() / "expected.json"), expected));
    const auto& first = expected["cases"][0];

    testing::internal::CaptureStderr();
    // White space is added around the reference text, yet the vector must still match the one
    // recorded for the bare text.
    const auto v = embedder->embed_text("  " + first["text"].get<std::string>() + "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[embedder] MiniLM ready (minilm-l6-v2-content)\n");
    ASSERT_NE(embedder->model(), nullptr);
    EXPECT_EQ(embedder->try_init(), embedder->model());
    EXPECT_FALSE(fs::is_empty(cache));  // the model's files went where the settings said
    // The default folder lies under HOME, here an empty temporary directory, so its absence shows
    // that nothing was written there as well.
    EXPECT_FALSE(fs::exists(emb::default_cache_dir()));

    // The tiny model's 32 values, padded with zeros to 384, unit length.
    ASSERT_EQ(v.size(), 384u);
    const auto want = first["embedding"].get<std::vector<double>>();
    for (size_t i = 0; i < 384; ++i) EXPECT_NEAR(v[i], i < want.size() ? want[i] : 0.0, 2e-5) << i;
    EXPECT_NEAR(norm_of(v), 1.0f, 1e-6f);

    const int requests = hub.requests();
    const auto related = embedder->embed_text("my puppy and the kitten");
    const auto unrelated = embedder->embed_text("fuel for the truck engine");
    const auto query = embedder->embed_text("the dog has a tail");
    EXPECT_GT(cosine(query, related), cosine(query, unrelated));
    EXPECT_EQ(hub.requests(), requests);
  });
}

TEST(Embedder, ConcurrentLoadsAgreeOnOneModel) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    testsupport::install_tiny_model();  // already in the cache: no network needed
    const auto embedder = emb::Embedder::create();

    testing::internal::CaptureStderr();
    // First callers by every way in: loads, a warm-up and texts to embed.
    emb::Model* got[4] = {};
    std::vector<float> embedded[2];
    std::vector<std::thread> threads;
    // Each thread writes to its own array element through a reference, so no lock is needed. The
    // arrays are read only after all the joins, which also make the writes visible here.
    for (auto& g : got) threads.emplace_back([&g, &embedder] { g = embedder->try_init(); });
    threads.emplace_back([&embedder] { embedder->warmup(); });
    for (auto& e : embedded) threads.emplace_back([&e, &embedder] { e = embedder->embed_text("apple"); });
    for (auto& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // Loaded once: the first callers wait for one load instead of each loading (or downloading) their own.
    EXPECT_EQ(err, "[embedder] MiniLM ready (minilm-l6-v2-content)\n");
    ASSERT_NE(embedder->model(), nullptr);
    for (auto* g : got) EXPECT_EQ(g, embedder->model());
    for (const auto& e : embedded) {
      EXPECT_EQ(e.size(), 384u);
      // Equal hash bits would mean that a caller fell back while the load was still running
      // instead of waiting for it.
      EXPECT_FALSE(same_bits(e, emb::hash_embedding("apple")));
    }
  });
}

TEST(Embedder, TextsEmbeddedTogetherMatchTextsEmbeddedOneByOne) {
  testsupport::in_fresh_process([] {
    testsupport::TempDir home;
    testsupport::ScopedEnv home_env("HOME", home.path().c_str());
    // Before the model: each text gets its hash embedding, blanks zeros.
    const auto without_model = emb::Embedder::create({.retry_interval = std::chrono::hours(1)});
    // The warm-up leaves no model, and the one-hour retry interval then keeps embed_texts from
    // starting another load, so the texts are hashed.
    testing::internal::CaptureStderr();
    without_model->warmup();
    const auto hashed = without_model->embed_texts({"Apple Juice", "  ", "car"});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(hashed.size(), 3u);
    EXPECT_TRUE(same_bits(hashed[0], emb::hash_embedding("apple juice")));
    EXPECT_TRUE(same_bits(hashed[1], std::vector<float>(384, 0.0f)));
    EXPECT_TRUE(same_bits(hashed[2], emb::hash_embedding("car")));

    testsupport::install_tiny_model();
    // A new embedder is needed because the first one is still within its hour of waiting and would
    // not look for the model just installed.
    const auto embedder = emb::Embedder::create();
    testing::internal::CaptureStderr();
    ASSERT_NE(embedder->try_init(), nullptr);
    testing::internal::GetCapturedStderr();
    // Texts of very different lengths, so that most are padded, more of them than one run takes, and a
    // blank one among them.
    std::vector<std::string> texts;
    for (size_t i = 0; i < emb::kBatchTexts + 5; ++i) {
      std::string t = "  note " + std::to_string(i);
      // Lengths jump about: text 1 gets 7 rounds, text 5 gets 35 and text 6 gets 2 (42 % 40).
      // Every third round, starting with the first, adds two words instead of one.
      for (size_t w = 0; w < (i * 7) % 40; ++w) t += w % 3 ? " engine" : " apple juice";
      texts.push_back(i == 3 ? " \n" : t);
    }
    const auto together = embedder->embed_texts(texts);
    ASSERT_EQ(together.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const auto alone = embedder->embed_text(texts[i]);
      ASSERT_EQ(together[i].size(), 384u);
      // A small tolerance rather than equal bits, since padding and batching may alter the
      // rounding. ASSERT stops at the first mismatch instead of reporting up to 384 per text.
      for (size_t k = 0; k < 384; ++k) ASSERT_NEAR(together[i][k], alone[k], 1e-6f) << "text " << i << " value " << k;
    }
    EXPECT_TRUE(embedder->embed_texts({}).empty());
  });
}
