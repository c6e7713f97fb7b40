/*
 * Checks the tokenizer from raw text to model ids, with files from the tiny model and with JSON
 * documents built in memory by tokenizer_file. Most tests load a tokenizer, then compare either
 * word_pieces, which shows the split without the enclosing special tokens, or encode, which adds
 * [CLS] and [SEP] and applies the length limit. The delimiter test calls the pattern and split
 * functions directly. Vocabularies given to tokenizer_file must start with the same four special
 * tokens, because the ids of [CLS] and [SEP] are fixed there.
 */
#include "indexer/text_embedding/pattern.h"
#include "indexer/text_embedding/tokenizer.h"
#include "support/fresh_process.h"
#include "support/test_models.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace te = indexer::text_embedding;
using Pieces = std::vector<std::string>;

namespace {

// A failed parse is reported but does not stop the caller, since ASSERT cannot be used in a
// function that returns a value.
util::Json read_expected() {
  util::Json doc;
  EXPECT_TRUE(util::json_parse(testsupport::read_file(testsupport::tiny_model_dir() / "expected.json"), doc));
  return doc;
}

// A BERT-style tokenizer file over the given vocabulary, with the given normaliser and pre-tokeniser.
std::string tokenizer_file(const std::vector<std::string>& tokens, const util::Json& normalizer,
                           const util::Json& pre_tokenizer) {
  // A token's id is its place in the list, so [CLS] must be at index 2 and [SEP] at index 3 to
  // agree with the ids written below.
  util::Json vocab = util::Json::object();
  for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  util::Json doc = {
      {"added_tokens",
       util::Json::array({{{"id", 2}, {"content", "[CLS]"}, {"normalized", false}, {"special", true}},
                          {{"id", 3}, {"content", "[SEP]"}, {"normalized", false}, {"special", true}}})},
      {"normalizer", normalizer},
      {"pre_tokenizer", pre_tokenizer},
      {"post_processor", {{"type", "BertProcessing"}, {"cls", {"[CLS]", 2}}, {"sep", {"[SEP]", 3}}}},
      {"model",
       {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100}, {"vocab", vocab}}}};
  return doc.dump();
}

// With strip_accents null, the lowercase setting decides, so accents are removed here as well.
const util::Json kBertNormalizer = {{"type", "BertNormalizer"}, {"clean_text", true},
                                    {"handle_chinese_chars", true}, {"strip_accents", nullptr},
                                    {"lowercase", true}};
const util::Json kBertPre = {{"type", "BertPreTokenizer"}};

}  // namespace

TEST(Tokenizer, MatchesTheReferenceIdsOfTheTinyModelFromBothFileForms) {
  const util::Json expected = read_expected();
  const size_t max_length = expected["max_length"].get<size_t>();
  auto from_json = te::Tokenizer::from_json_file(testsupport::tiny_model_dir() / "tokenizer.json");
  auto from_vocab = te::Tokenizer::from_vocab_file(testsupport::tiny_model_dir() / "vocab.txt");
  ASSERT_TRUE(from_json) << from_json.error();
  ASSERT_TRUE(from_vocab) << from_vocab.error();
  for (const auto& c : expected["cases"]) {
    const std::string text = c["text"].get<std::string>();
    const auto ids = c["ids"].get<std::vector<int64_t>>();
    // Both file forms must give the same ids. A single text has no padding and no second segment,
    // hence a mask of all ones and type ids of all zeros.
    for (const te::Tokenizer* tok : {&*from_json, &*from_vocab}) {
      te::Encoding enc = tok->encode(text, max_length);
      EXPECT_EQ(enc.ids, ids) << text;
      EXPECT_EQ(enc.type_ids, std::vector<int64_t>(ids.size(), 0)) << text;
      EXPECT_EQ(enc.attention_mask, std::vector<int64_t>(ids.size(), 1)) << text;
    }
  }
}

// A word is split from the left, taking the longest piece that fits, and pieces after the first
// carry the ## prefix: unaffable becomes un, ##aff, ##able. Removed control characters leave no
// gap, so the text around them joins into one word, while white space separates words.
TEST(Tokenizer, BertRulesSplitNormaliseAndFallBackToUnknown) {
  const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "un", "##aff",
                                          "##able", "##world", ",", "!", "cafe", "日", "本", "a", "##b"};
  auto tok = te::Tokenizer::from_json(tokenizer_file(vocab, kBertNormalizer, kBertPre));
  ASSERT_TRUE(tok) << tok.error();
  const std::string long_word(101, 'a');
  std::string ab_word = "a";
  for (int i = 0; i < 99; ++i) ab_word += "b";  // 100 characters: still split into pieces
  struct Case {
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"Hello, WORLD!", {"hello", ",", "world", "!"}},
      {"unaffable", {"un", "##aff", "##able"}},
      {"Café", {"cafe"}},                                  // accents stripped after NFD
      {"CAFE\xCC\x81", {"cafe"}},                          // a combining accent is dropped too
      {"日本", {"日", "本"}},                              // each ideograph stands alone
      {"hello\x01\xE2\x80\x8Bworld", {"hello", "##world"}},  // control and format characters vanish...
      {"hello\xC2\xA0world\tcafe", {"hello", "world", "cafe"}},  // ...white space of any kind splits
      {"unknown", {"[UNK]"}},                              // no piece matches at the start
      {"unaffx", {"[UNK]"}},                               // a tail without a piece spoils the whole word
      {long_word, {"[UNK]"}},                              // longer than 100 characters
      {ab_word, Pieces{"a"}},                              // filled below
      {"hello [SEP] world", {"hello", "[SEP]", "world"}},  // special tokens are matched in the raw text
      {"", {}},
  };
  // Index 10 is the ab_word row, so a row added above it means changing this number. The word is
  // one a and 99 b, exactly at the limit of 100 characters, and gives a followed by 99 times ##b.
  cases[10].pieces.assign(100, "##b");
  cases[10].pieces[0] = "a";
  for (const auto& c : cases) EXPECT_EQ(tok->word_pieces(c.text), c.pieces) << c.text;
}

// The limit counts the special tokens: with 4, two places remain for words, and with 2 none do. A
// limit of 0 means no limit, so all six ids come out.
TEST(Tokenizer, TruncationKeepsTheSpecialTokens) {
  auto tok = te::Tokenizer::from_vocab_file(testsupport::tiny_model_dir() / "vocab.txt");
  ASSERT_TRUE(tok) << tok.error();
  const int64_t cls = *tok->token_id("[CLS]"), sep = *tok->token_id("[SEP]"), apple = *tok->token_id("apple");
  struct Case {
    size_t max_length;
    std::vector<int64_t> ids;
  } cases[] = {
      {0, {cls, apple, apple, apple, apple, sep}},
      {6, {cls, apple, apple, apple, apple, sep}},
      {4, {cls, apple, apple, sep}},
      {2, {cls, sep}},
  };
  for (const auto& c : cases) EXPECT_EQ(tok->encode("apple apple apple apple", c.max_length).ids, c.ids) << c.max_length;
}

// A long text is read only as far as the limit needs; what comes out must be what cutting the whole
// text's ids would give, wherever the reading stops (inside a long word, a run of punctuation, accents).
TEST(Tokenizer, LongTextsGiveTheFirstIdsOfTheWholeText) {
  auto from_json = te::Tokenizer::from_json_file(testsupport::tiny_model_dir() / "tokenizer.json");
  auto from_vocab = te::Tokenizer::from_vocab_file(testsupport::tiny_model_dir() / "vocab.txt");
  ASSERT_TRUE(from_json) << from_json.error();
  ASSERT_TRUE(from_vocab) << from_vocab.error();
  // Appends whole units, so the result can pass the requested size by less than one unit. An empty
  // unit would never end the loop.
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"words", repeat("apple banana Caf\u00e9 x ", 60'000)},
      {"long words", repeat(std::string(300, 'q') + " ", 60'000)},
      {"no white space", std::string(60'000, 'a')},
      {"punctuation", repeat("apple!!?", 60'000)},
      {"ideographs and marks", repeat("\u4e2d\u6587e\u0301 ", 60'000)},
      {"words then one long word", repeat("apple ", 700) + std::string(60'000, 'z')},
      {"short", "apple banana"},
  };
  for (const te::Tokenizer* tok : {&*from_json, &*from_vocab}) {
    for (const auto& c : cases) {
      // Encoding without a limit gives the full list of ids that the shortened results are
      // measured against.
      const std::vector<int64_t> whole = tok->encode(c.text).ids;
      for (size_t max_length : {3u, 128u, 512u}) {
        // The last id of the whole list is [SEP], so it is set aside and put back after the cut.
        // For a whole of 4 ids, a limit of 3 keeps two and adds the last, while a limit of 128
        // keeps three and adds the last, which is the whole list again.
        std::vector<int64_t> expected(whole.begin(), whole.begin() + std::min(whole.size() - 1, max_length - 1));
        expected.push_back(whole.back());
        EXPECT_EQ(tok->encode(c.text, max_length).ids, expected) << c.name << " " << max_length;
      }
    }
  }
}

// One word of many megabytes is one unknown token however long it is: a text is read only as far as the
// model's length can need, so the memory it takes stays far below the text's own size.
TEST(Tokenizer, AWordOfMegabytesIsReadOnlyAsFarAsTheModelCanSee) {
  // The peak memory of a process never goes down, so a peak left by earlier tests in the same
  // process could hide what this call uses.
  testsupport::in_fresh_process([] {
    auto tok = te::Tokenizer::from_vocab_file(testsupport::tiny_model_dir() / "vocab.txt");
    ASSERT_TRUE(tok) << tok.error();
    // The word is built before the first reading, so its own 16 MiB is not counted as growth.
    const std::string word(size_t{16} << 20, 'w');
    // Reads the peak resident size in kB. The label takes six characters, and stol skips the
    // blanks after it and stops before the unit. The result is -1 if the line is not found.
    auto peak_kb = [] {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
      return -1L;
    };
    const long before = peak_kb();
    const te::Encoding enc = tok->encode(word, 256);
    const long grown_kb = peak_kb() - before;
    EXPECT_EQ(enc.ids, (std::vector<int64_t>{*tok->token_id("[CLS]"), *tok->token_id("[UNK]"), *tok->token_id("[SEP]")}));
    // The bound equals the size of the word itself, so even one full copy in memory made during
    // the call would reach it.
    EXPECT_LT(grown_kb, 16 * 1024) << "encoding a 16 MiB word took " << grown_kb << " kB more";
  });
}

TEST(Tokenizer, RegexPatternsRunOnOniguruma) {
  // Possessive quantifiers and \p{..} classes are part of the syntax tokenizer files are written in.
  const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "abc", "123", "x", "'s", "-", "ab",
                                          "##c", "#", "c"};
  // The order of the alternatives matters: 's comes before the symbol run, which would otherwise
  // take the apostrophe alone. Isolated keeps the spaces between matches as pieces, and
  // WhitespaceSplit then drops them.
  const util::Json pre = {
      {"type", "Sequence"},
      {"pretokenizers",
       util::Json::array({{{"type", "Split"},
                           {"pattern", {{"Regex", "'s|\\p{L}++|\\p{N}{1,3}|[^\\s\\p{L}\\p{N}]+"}}},
                           {"behavior", "Isolated"},
                           {"invert", false}},
                          {{"type", "WhitespaceSplit"}}})}};
  // Each run of white space becomes one space before splitting, so the test text turns into "abc's
  // 123x -".
  const util::Json norm = {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}};
  auto tok = te::Tokenizer::from_json(tokenizer_file(vocab, norm, pre));
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(tok->word_pieces("abc's  123x\t-"), (Pieces{"abc", "'s", "123", "x", "-"}));
}

TEST(Tokenizer, SplitBehavioursAroundDelimiters) {
  auto pattern = te::Pattern::literal("-");
  ASSERT_TRUE(pattern);
  const std::string text = "a-b--c-";
  // The delimiter is found at offsets 1, 3, 4 and 6, and the same matches serve all cases. Two
  // delimiters in a row show the difference: Isolated keeps them apart, Contiguous joins them into
  // one piece. With invert the text between the matches counts as the delimiter, so Removed leaves
  // the four dashes.
  const auto matches = (*pattern)->find_all(text);
  struct Case {
    te::SplitBehavior behavior;
    bool invert;
    Pieces pieces;
  } cases[] = {
      {te::SplitBehavior::Removed, false, {"a", "b", "c"}},
      {te::SplitBehavior::Isolated, false, {"a", "-", "b", "-", "-", "c", "-"}},
      {te::SplitBehavior::MergedWithPrevious, false, {"a-", "b-", "-", "c-"}},
      {te::SplitBehavior::MergedWithNext, false, {"a", "-b", "-", "-c", "-"}},
      {te::SplitBehavior::Contiguous, false, {"a", "-", "b", "--", "c", "-"}},
      {te::SplitBehavior::Removed, true, {"-", "-", "-", "-"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(te::split_text(text, matches, c.behavior, c.invert), c.pieces) << static_cast<int>(c.behavior);
}

TEST(Tokenizer, WhitespacePreTokenizerKeepsWordsAndSymbolRuns) {
  const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hi", "there", "?!", "é", "t"};
  const util::Json pre = {{"type", "Whitespace"}};
  // The null normaliser leaves the text as it is, so é keeps its accent and is found in the
  // vocabulary. The run ?! stays one piece, where the BERT rules would split it into two.
  auto tok = te::Tokenizer::from_json(tokenizer_file(vocab, nullptr, pre));
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(tok->word_pieces("hi  there?! é"), (Pieces{"hi", "there", "?!", "é"}));
}

TEST(Tokenizer, RejectsFilesItCannotHonour) {
  const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"not JSON", "{"},
      {"byte-level model", R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})"},
      {"no unknown token", R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})"},
      {"bad regex", tokenizer_file(vocab, nullptr, {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}})},
      {"unknown normaliser", tokenizer_file(vocab, {{"type", "Precompiled"}}, kBertPre)},
      {"vocab of the wrong type", R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": "zero"}}})"},
  };
  // Refusal has to come at load time, as a failed result; the wording of the error is not checked.
  for (const auto& c : cases) EXPECT_FALSE(te::Tokenizer::from_json(c.file)) << c.name;
}
