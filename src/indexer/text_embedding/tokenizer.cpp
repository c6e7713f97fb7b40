/*
 * Turns text into the token ids, type ids and attention mask of a WordPiece model. A factory reads
 * tokenizer.json or a plain vocabulary list into an Impl, which the const methods afterwards only
 * read. Encoding cuts the raw text at added tokens, passes each segment between them through the
 * normaliser, the pre-tokeniser and greedy vocabulary matching, and sets the result into a
 * template of special tokens. Normalisers work on code points, while pre-tokenisers and matching
 * work on UTF-8 strings with byte offsets, so text is converted between the two forms on the way.
 */
#include "indexer/text_embedding/tokenizer.h"

#include "indexer/text_embedding/pattern.h"
#include "indexer/text_embedding/unicode_text.h"
#include "util/unicode_text.h"
#include "util/json.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <unordered_map>

namespace indexer::text_embedding {
namespace {

using Json = util::Json;
using Pieces = std::vector<std::string>;

// ------------------------------------------------------------------ normalisers

struct Normalizer {
  // Steps are owned and destroyed through base pointers, which needs the virtual destructor.
  virtual ~Normalizer() = default;
  virtual void apply(std::u32string& s) const = 0;
};

// Drops only marks that stand as code points of their own. An accented letter stored as one code
// point passes unchanged unless a decomposing form (NFD or NFKD) ran before.
void strip_accents(std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s)
    if (!is_nonspacing_mark(c)) out.push_back(c);
  s.swap(out);
}

// The steps run in a fixed order: cleaning and ideograph spacing in one pass, then accents, then
// case.
struct BertNormalizer : Normalizer {
  bool clean_text = true, chinese_chars = true, accents = true, lowercase = true;
  void apply(std::u32string& s) const override {
    std::u32string out;
    out.reserve(s.size());
    for (char32_t c : s) {
      if (clean_text) {
        // Removal is tested before the white-space mapping, so a character that meets both tests
        // vanishes instead of becoming a space, and the letters around it join.
        if (c == 0 || c == 0xFFFD || is_other_control(c)) continue;
        if (util::is_white_space(c)) c = U' ';
      }
      // The added spaces make each ideograph a word of its own once a later step splits at white
      // space: "a中b" becomes "a 中 b", three words.
      if (chinese_chars && is_cjk_ideograph(c)) {
        out.push_back(U' ');
        out.push_back(c);
        out.push_back(U' ');
      } else {
        out.push_back(c);
      }
    }
    if (accents) {
      // Decomposition must come first: U+00E9 becomes "e" plus U+0301, and only then can
      // strip_accents remove the mark and leave "e". The text stays decomposed afterwards.
      out = normalize(out, NormalForm::NFD);
      strip_accents(out);
    }
    if (lowercase) {
      std::u32string lower;
      lower.reserve(out.size());
      for (char32_t c : out) lower += to_lower_char(c);
      out.swap(lower);
    }
    s.swap(out);
  }
};

struct LowercaseNormalizer : Normalizer {
  void apply(std::u32string& s) const override {
    std::u32string lower;
    for (char32_t c : s) lower += to_lower_char(c);
    s.swap(lower);
  }
};

struct FormNormalizer : Normalizer {
  NormalForm form;
  explicit FormNormalizer(NormalForm f) : form(f) {}
  void apply(std::u32string& s) const override { s = normalize(s, form); }
};

struct StripAccentsNormalizer : Normalizer {
  void apply(std::u32string& s) const override { strip_accents(s); }
};

struct StripNormalizer : Normalizer {
  bool left = true, right = true;
  void apply(std::u32string& s) const override {
    // b and e close in from both ends and never cross, so a text of white space alone gives an
    // empty string when either side is stripped.
    size_t b = 0, e = s.size();
    if (left)
      while (b < e && util::is_white_space(s[b])) ++b;
    if (right)
      while (e > b && util::is_white_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
  }
};

struct ReplaceNormalizer : Normalizer {
  std::shared_ptr<Pattern> pattern;
  std::string content;
  void apply(std::u32string& s) const override {
    // The pattern reports byte offsets, so matching runs on a UTF-8 copy and the result is decoded
    // again. The copy loop needs matches in ascending order without overlap, because b - prev is
    // unsigned.
    std::string text = encode_utf8(s), out;
    size_t prev = 0;
    for (auto [b, e] : pattern->find_all(text)) {
      out.append(text, prev, b - prev);
      out += content;
      prev = e;
    }
    out.append(text, prev, std::string::npos);
    s = decode_utf8(out);
  }
};

struct PrependNormalizer : Normalizer {
  std::u32string prefix;
  void apply(std::u32string& s) const override {
    // Empty text stays empty, so the prefix alone never yields a token.
    if (!s.empty()) s = prefix + s;
  }
};

struct SequenceNormalizer : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> steps;
  // Order matters, since each step sees the output of the one before: NFD followed by StripAccents
  // removes accents that StripAccents alone would leave in composed letters.
  void apply(std::u32string& s) const override {
    for (const auto& n : steps) n->apply(s);
  }
};

// ------------------------------------------------------------------ pre-tokenisers

struct PreTokenizer {
  // A step replaces the list of pieces with a finer one, so steps can be chained; the list starts
  // as one piece holding the whole normalised segment.
  virtual ~PreTokenizer() = default;
  virtual void apply(Pieces& pieces) const = 0;
};

// Each character for which `pred` holds is a match of its own.
std::vector<std::pair<size_t, size_t>> char_matches(const std::string& text, const std::function<bool(char32_t)>& pred) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t pos = 0;
  for (char32_t c : decode_utf8(text)) {
    // Offsets are rebuilt by encoding each character again, which equals the real byte position
    // only for valid UTF-8. In "a é" the space is the match (1, 2), and é takes bytes 2 to 4.
    size_t len = encode_utf8(std::u32string_view(&c, 1)).size();
    if (pred(c)) out.emplace_back(pos, pos + len);
    pos += len;
  }
  return out;
}

// Runs find on one piece at a time, so no match can span two pieces. Results go to a separate list
// that is swapped in at the end, because the loop still reads the old one.
void split_each(Pieces& pieces, const std::function<std::vector<std::pair<size_t, size_t>>(const std::string&)>& find,
                SplitBehavior behavior, bool invert = false) {
  Pieces out;
  for (const auto& p : pieces)
    for (auto& s : split_text(p, find(p), behavior, invert)) out.push_back(std::move(s));
  pieces.swap(out);
}

struct BertPreTokenizer : PreTokenizer {
  void apply(Pieces& pieces) const override {
    split_each(pieces, [](const std::string& t) { return char_matches(t, util::is_white_space); }, SplitBehavior::Removed);
    // Works on the words left by the first pass: "don't stop" is first "don't" and "stop", then
    // "don", "'", "t" and "stop".
    split_each(pieces, [](const std::string& t) { return char_matches(t, is_punctuation); }, SplitBehavior::Isolated);
  }
};

struct WhitespaceSplitPreTokenizer : PreTokenizer {
  void apply(Pieces& pieces) const override {
    split_each(pieces, [](const std::string& t) { return char_matches(t, util::is_white_space); }, SplitBehavior::Removed);
  }
};

struct PunctuationPreTokenizer : PreTokenizer {
  SplitBehavior behavior = SplitBehavior::Isolated;
  void apply(Pieces& pieces) const override {
    split_each(pieces, [](const std::string& t) { return char_matches(t, is_punctuation); }, behavior);
  }
};

struct DigitsPreTokenizer : PreTokenizer {
  bool individual = false;
  void apply(Pieces& pieces) const override {
    // Only ASCII digits count. With individual set, "42" becomes "4" and "2"; otherwise the run
    // stays together as "42".
    auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    split_each(pieces, [&](const std::string& t) { return char_matches(t, digit); },
               individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
};

struct SplitPreTokenizer : PreTokenizer {
  std::shared_ptr<Pattern> pattern;
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  void apply(Pieces& pieces) const override {
    split_each(pieces, [this](const std::string& t) { return pattern->find_all(t); }, behavior, invert);
  }
};

struct SequencePreTokenizer : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> steps;
  void apply(Pieces& pieces) const override {
    for (const auto& p : steps) p->apply(pieces);
  }
};

// ------------------------------------------------------------------ reading tokenizer.json

util::Result<SplitBehavior> parse_behavior(const Json& j, SplitBehavior fallback) {
  // A missing or non-string value takes the fallback, while an unknown name is an error, so a
  // misspelt behaviour can't silently change the tokens.
  if (!j.is_string()) return fallback;
  const std::string s = j.get<std::string>();
  if (s == "Removed") return SplitBehavior::Removed;
  if (s == "Isolated") return SplitBehavior::Isolated;
  if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (s == "Contiguous") return SplitBehavior::Contiguous;
  return util::err("unknown split behavior " + s);
}

// The pattern is an object whose key names its kind. A value that isn't a string throws here, and
// from_json turns that into an error.
util::Result<std::shared_ptr<Pattern>> parse_pattern(const Json& j) {
  if (j.is_object() && j.contains("Regex")) return Pattern::regex(j.at("Regex").get<std::string>());
  if (j.is_object() && j.contains("String")) return Pattern::literal(j.at("String").get<std::string>());
  return util::err("unsupported pattern");
}

// Anything but a real boolean, null included, counts as absent and gives the fallback.
bool flag(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A "Sequence" step: each listed step parsed in order; the first failure is the answer.
template <typename Base, typename Sequence, typename Parse>
util::Result<std::unique_ptr<Base>> parse_sequence(const Json& steps, Parse parse) {
  // Sequence must have a steps vector of owned Base pointers. The parser passed in is the one that
  // called this function, so sequences may be nested.
  auto n = std::make_unique<Sequence>();
  for (const auto& step : steps) {
    auto s = parse(step);
    if (!s) return std::move(s).take_error();
    n->steps.push_back(std::move(*s));
  }
  return std::unique_ptr<Base>(std::move(n));
}

util::Result<std::unique_ptr<Normalizer>> parse_normalizer(const Json& j) {
  // A missing type reads as an empty string and ends in the error at the bottom. Required keys are
  // read with at(), whose exceptions are caught in from_json, so a call from elsewhere would need
  // its own handler.
  const std::string type = j.value("type", "");
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    n->clean_text = flag(j, "clean_text", true);
    n->chinese_chars = flag(j, "handle_chinese_chars", true);
    // Has to be read before the accent flag, which uses it as its fallback: with lowercase false
    // and strip_accents null, accents are kept.
    n->lowercase = flag(j, "lowercase", true);
    n->accents = flag(j, "strip_accents", n->lowercase);  // null follows lowercase
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(std::make_unique<LowercaseNormalizer>());
  if (type == "NFC") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFC));
  if (type == "NFD") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFD));
  if (type == "NFKC") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFKC));
  if (type == "NFKD") return std::unique_ptr<Normalizer>(std::make_unique<FormNormalizer>(NormalForm::NFKD));
  if (type == "StripAccents") return std::unique_ptr<Normalizer>(std::make_unique<StripAccentsNormalizer>());
  if (type == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    n->left = flag(j, "strip_left", true);
    n->right = flag(j, "strip_right", true);
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Replace") {
    auto n = std::make_unique<ReplaceNormalizer>();
    auto p = parse_pattern(j.at("pattern"));
    if (!p) return std::move(p).take_error();
    n->pattern = *p;
    n->content = j.at("content").get<std::string>();
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Prepend") {
    auto n = std::make_unique<PrependNormalizer>();
    n->prefix = decode_utf8(j.at("prepend").get<std::string>());
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Sequence") return parse_sequence<Normalizer, SequenceNormalizer>(j.at("normalizers"), parse_normalizer);
  return util::err("unsupported normalizer " + type);
}

util::Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const Json& j) {
  const std::string type = j.value("type", "");
  if (type == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(std::make_unique<BertPreTokenizer>());
  if (type == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(std::make_unique<WhitespaceSplitPreTokenizer>());
  if (type == "Whitespace") {
    // Words and runs of other non-space characters, as the pattern's engine defines them.
    auto n = std::make_unique<SplitPreTokenizer>();
    auto p = Pattern::regex("\\w+|[^\\w\\s]+");
    if (!p) return std::move(p).take_error();
    n->pattern = *p;
    n->behavior = SplitBehavior::Removed;
    // The pattern describes what to keep, so the match is inverted and the gaps are what gets
    // removed: "hi, you" gives "hi", "," and "you".
    n->invert = true;
    return std::unique_ptr<PreTokenizer>(std::move(n));
  }
  if (type == "Punctuation") {
    auto n = std::make_unique<PunctuationPreTokenizer>();
    // An absent key is passed as a null value, which parse_behavior answers with the fallback.
    auto b = parse_behavior(j.contains("behavior") ? j.at("behavior") : Json(), SplitBehavior::Isolated);
    if (!b) return std::move(b).take_error();
    n->behavior = *b;
    return std::unique_ptr<PreTokenizer>(std::move(n));
  }
  if (type == "Digits") {
    auto n = std::make_unique<DigitsPreTokenizer>();
    n->individual = flag(j, "individual_digits", false);
    return std::unique_ptr<PreTokenizer>(std::move(n));
  }
  if (type == "Split") {
    auto n = std::make_unique<SplitPreTokenizer>();
    auto p = parse_pattern(j.at("pattern"));
    if (!p) return std::move(p).take_error();
    n->pattern = *p;
    auto b = parse_behavior(j.contains("behavior") ? j.at("behavior") : Json(), SplitBehavior::Isolated);
    if (!b) return std::move(b).take_error();
    n->behavior = *b;
    n->invert = flag(j, "invert", false);
    return std::unique_ptr<PreTokenizer>(std::move(n));
  }
  if (type == "Sequence") {
    return parse_sequence<PreTokenizer, SequencePreTokenizer>(j.at("pretokenizers"), parse_pre_tokenizer);
  }
  return util::err("unsupported pre-tokenizer " + type);
}

// content is compared with the raw bytes of the text. lstrip and rstrip let a match swallow the
// white space beside it, and single_word refuses a match that touches a word character.
struct AddedToken {
  std::string content;
  int64_t id = 0;
  bool lstrip = false, rstrip = false, single_word = false;
};

// One slot of the output. A default item, with special false and no ids, marks the place where the
// text's own ids go.
struct TemplateItem {
  bool special = false;
  std::vector<int64_t> ids;  // special tokens only
  int64_t type_id = 0;
};

}  // namespace

// ------------------------------------------------------------------ the tokenizer

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unordered_map<std::string, int64_t> vocab;
  int64_t unk_id = 0;
  std::string prefix = "##";
  // Counted in code points, not bytes. A longer word becomes one unknown id without any lookup,
  // which also bounds the work of the matching loops.
  size_t max_chars_per_word = 100;
  std::vector<AddedToken> added;  // matched in the raw text
  // Starts as the text slot alone, so without a post-processor the output has no special tokens.
  std::vector<TemplateItem> template_items{TemplateItem{}};
  int64_t pad_id = 0;

  // Greedy longest match from the left. With "un", "##aff" and "##able" in the vocabulary,
  // "unaffable" is tried whole, then shortened to "un"; matching restarts at character 2 with the
  // prefix and finds "##aff", then at 5 "##able".
  void word_piece(const std::string& word, std::vector<int64_t>& ids) const {
    if (word.empty()) return;
    const std::u32string chars = decode_utf8(word);
    if (chars.size() > max_chars_per_word) {
      ids.push_back(unk_id);
      return;
    }
    // Byte offset of each character boundary.
    std::vector<size_t> bounds{0};
    for (char32_t c : chars) bounds.push_back(bounds.back() + encode_utf8(std::u32string_view(&c, 1)).size());
    // Ids are collected here first because a word is kept whole or not at all. If "unaffz" matches
    // "un" and "##aff" but "##z" is missing, both ids are dropped and the word gives one unknown
    // id.
    std::vector<int64_t> pieces;
    size_t start = 0;
    std::string candidate;
    while (start < chars.size()) {
      size_t end = chars.size();
      bool found = false;
      while (start < end) {
        candidate.clear();
        // Pieces after the first are stored with the prefix in the vocabulary, so the same letters
        // can have different ids at the start of a word and inside it.
        if (start > 0) candidate = prefix;
        candidate.append(word, bounds[start], bounds[end] - bounds[start]);
        auto it = vocab.find(candidate);
        if (it != vocab.end()) {
          pieces.push_back(it->second);
          found = true;
          break;
        }
        // Shortens by a whole character; the bounds table keeps the cut from landing inside a
        // multi-byte one.
        --end;
      }
      if (!found) {
        ids.push_back(unk_id);
        return;
      }
      start = end;
    }
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  }

  // Splits the raw text at added tokens: text segments and token ids, in order.
  void split_added(std::string_view text, const std::function<void(std::string_view)>& on_text,
                   const std::function<void(int64_t)>& on_token) const {
    // seg is the start of text not yet handed out and pos is the byte being tested. Stepping by
    // bytes is enough, since valid UTF-8 token content can't match from the middle of a character.
    size_t pos = 0, seg = 0;
    while (pos < text.size()) {
      const AddedToken* best = nullptr;
      for (const auto& t : added) {
        // An empty content would match everywhere without moving pos forward, so it is skipped.
        // Near the end of the text compare sees a shorter substring, which simply differs.
        if (t.content.empty() || text.compare(pos, t.content.size(), t.content) != 0) continue;
        if (t.single_word && !single_word_ok(text, pos, pos + t.content.size())) continue;
        // The longest token starting at this position wins; at equal length the one listed first
        // stays.
        if (!best || t.content.size() > best->content.size()) best = &t;
      }
      if (!best) {
        ++pos;
        continue;
      }
      // The stretch to the left stops at seg, so it can't reach into the previous token. For "a
      // [SEP] b" with lstrip, b moves from 2 to 1, the segment is "a", and scanning goes on at
      // byte 7 with " b".
      size_t b = pos, e = pos + best->content.size();
      if (best->lstrip)
        while (b > seg && is_ascii_space(text[b - 1])) --b;
      if (best->rstrip)
        while (e < text.size() && is_ascii_space(text[e])) ++e;
      if (b > seg) on_text(text.substr(seg, b - seg));
      on_token(best->id);
      pos = seg = e;
    }
    if (seg < text.size()) on_text(text.substr(seg));
  }

  static bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // Looks at the bytes just outside the match: "cat" is refused in "cats" and accepted in "cat.".
  // The edges of the text count as boundaries.
  static bool single_word_ok(std::string_view text, size_t b, size_t e) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    return (b == 0 || !word(text[b - 1])) && (e >= text.size() || !word(text[e]));
  }

  // Appends to ids rather than replacing them, so segments and added tokens keep their order in
  // one list. Without a pre-tokeniser the whole segment is treated as a single word.
  void text_ids(std::string_view text, std::vector<int64_t>& ids) const {
    std::u32string s = decode_utf8(text);
    if (normalizer) normalizer->apply(s);
    Pieces pieces{encode_utf8(s)};
    if (pre_tokenizer) pre_tokenizer->apply(pieces);
    for (const auto& p : pieces) word_piece(p, ids);
  }

  // Reads the text without a limit; first_ids calls it on beginnings of the text.
  std::vector<int64_t> all_ids(std::string_view text) const {
    std::vector<int64_t> ids;
    split_added(text, [&](std::string_view segment) { text_ids(segment, ids); }, [&](int64_t id) { ids.push_back(id); });
    return ids;
  }

  // The first `keep` ids of the text, read from growing beginnings of it, so that a long text costs what
  // its first words cost. A beginning is cut at white space where there is some near the cut; only the
  // piece around the cut can come out differently from the whole text's, and one piece gives at most
  // max_chars_per_word ids, so a beginning with that many ids beyond `keep` decides the first `keep`.
  // Reading stops at `most` bytes, room for `enough` words of the longest kept length: text beyond it
  // can only follow a word too long to keep (one unknown id however long) or runs that give no ids.
  std::vector<int64_t> first_ids(std::string_view text, size_t keep) const {
    // With keep 254 and 100 characters per word, enough is 355 and most is 355 * 101 * 4 = 143420
    // bytes, 4 being the longest UTF-8 character. The first window is then 355 * 16 = 5680 bytes.
    const size_t enough = keep + max_chars_per_word + 1;
    const size_t most = enough * (std::min<size_t>(max_chars_per_word, 1 << 16) + 1) * 4;
    // Each round tokenises its beginning from the start, and doubling keeps the total work in
    // proportion to the last window. A text no longer than the window leaves the loop and is read
    // whole below.
    for (size_t window = std::max<size_t>(4096, enough * 16); window < text.size(); window *= 2) {
      // Clamping makes the test against most come true in the end, so the loop returns even when
      // the text yields few ids.
      window = std::min(window, most);
      std::vector<int64_t> ids = all_ids(text.substr(0, prefix_end(text, window)));
      if (ids.size() >= enough || window == most) {
        if (ids.size() > keep) ids.resize(keep);
        return ids;
      }
    }
    std::vector<int64_t> ids = all_ids(text);
    if (ids.size() > keep) ids.resize(keep);
    return ids;
  }

  // Where a beginning of about `window` bytes ends: at the next white space within a short reach, else at
  // the character boundary at or before `window`.
  static size_t prefix_end(std::string_view text, size_t window) {
    // The result may lie up to 255 bytes past window. The caller must pass a window smaller than
    // the text, because the fallback reads the byte at that position.
    constexpr size_t kReach = 256;
    for (size_t i = window; i < text.size() && i < window + kReach; ++i)
      if (is_ascii_space(text[i])) return i;
    // Bytes of the form 10xxxxxx continue a character, so the cut steps back to its first byte. A
    // window on the second byte of é moves back by one and leaves é out.
    size_t cut = window;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
  }
};

// These members are defined here because destroying the unique_ptr needs the complete Impl. A
// moved-from Tokenizer holds no Impl and may only be assigned to or destroyed.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

util::Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  Json doc;
  std::string error;
  if (!util::json_parse(json_text, doc, &error, 64)) return util::err("invalid tokenizer file: " + error);
  // Missing keys and wrong types throw from at(), value() and get() at many points below, in the
  // parse helpers too; the one handler at the end turns them all into an error result.
  try {
    auto impl = std::make_unique<Impl>();
    const Json& model = doc.at("model");
    const std::string model_type = model.value("type", "WordPiece");
    if (model_type != "WordPiece") return util::err("unsupported tokenizer model " + model_type);
    for (const auto& [token, id] : model.at("vocab").items()) impl->vocab.emplace(token, id.get<int64_t>());
    const std::string unk = model.value("unk_token", "[UNK]");
    auto unk_it = impl->vocab.find(unk);
    // Matching falls back to this id for every word it can't build, so a vocabulary without the
    // unknown token is refused at load time.
    if (unk_it == impl->vocab.end()) return util::err("tokenizer vocabulary lacks " + unk);
    impl->unk_id = unk_it->second;
    impl->prefix = model.value("continuing_subword_prefix", "##");
    impl->max_chars_per_word = model.value("max_input_chars_per_word", size_t{100});

    if (doc.contains("normalizer") && !doc["normalizer"].is_null()) {
      auto n = parse_normalizer(doc["normalizer"]);
      if (!n) return std::move(n).take_error();
      impl->normalizer = std::move(*n);
    }
    if (doc.contains("pre_tokenizer") && !doc["pre_tokenizer"].is_null()) {
      auto p = parse_pre_tokenizer(doc["pre_tokenizer"]);
      if (!p) return std::move(p).take_error();
      impl->pre_tokenizer = std::move(*p);
    }
    if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
      for (const auto& t : doc["added_tokens"]) {
        if (flag(t, "normalized", false)) continue;  // only tokens matched before normalisation
        impl->added.push_back(AddedToken{t.at("content").get<std::string>(), t.at("id").get<int64_t>(),
                                         flag(t, "lstrip", false), flag(t, "rstrip", false),
                                         flag(t, "single_word", false)});
      }
    }
    if (doc.contains("post_processor") && !doc["post_processor"].is_null()) {
      const Json& post = doc["post_processor"];
      const std::string type = post.value("type", "");
      if (type == "BertProcessing" || type == "RobertaProcessing") {
        // cls and sep are pairs of token text and id, so at(1) takes the id. Both types give the
        // same layout: cls, text, sep, all with type id 0.
        impl->template_items = {TemplateItem{true, {post.at("cls").at(1).get<int64_t>()}, 0}, TemplateItem{},
                                TemplateItem{true, {post.at("sep").at(1).get<int64_t>()}, 0}};
      } else if (type == "TemplateProcessing") {
        // The default text slot must go, because the template lists its own Sequence entry and the
        // text would otherwise appear twice. Only the single-text template is read.
        impl->template_items.clear();
        for (const auto& item : post.at("single")) {
          if (item.contains("Sequence")) {
            impl->template_items.push_back(TemplateItem{false, {}, item["Sequence"].value("type_id", int64_t{0})});
          } else if (item.contains("SpecialToken")) {
            const Json& sp = item["SpecialToken"];
            const std::string name = sp.at("id").get<std::string>();
            TemplateItem ti{true, {}, sp.value("type_id", int64_t{0})};
            // One special token name may stand for several ids; all of them are inserted and count
            // towards the length limit in encode.
            ti.ids = post.at("special_tokens").at(name).at("ids").get<std::vector<int64_t>>();
            impl->template_items.push_back(std::move(ti));
          }
        }
      } else {
        return util::err("unsupported post-processor " + type);
      }
    }
    // An explicit padding section takes precedence over a "[PAD]" entry in the vocabulary; with
    // neither, the id stays 0.
    if (doc.contains("padding") && doc["padding"].is_object()) {
      impl->pad_id = doc["padding"].value("pad_id", int64_t{0});
    } else if (auto it = impl->vocab.find("[PAD]"); it != impl->vocab.end()) {
      impl->pad_id = it->second;
    }
    return Tokenizer(std::move(impl));
  } catch (const std::exception& e) {
    return util::err(std::string("invalid tokenizer file: ") + e.what());
  }
}

util::Result<Tokenizer> Tokenizer::from_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err("cannot read " + path.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return from_json(ss.str());
}

util::Result<Tokenizer> Tokenizer::from_vocab_file(const std::filesystem::path& path, bool lowercase) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err("cannot read " + path.filename().string());
  auto impl = std::make_unique<Impl>();
  std::string line;
  int64_t id = 0;
  while (std::getline(in, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    // The id is the line's position from 0, so "[PAD]", "[UNK]", "the" get 0, 1 and 2. Blank and
    // repeated lines still use up a number, which keeps later ids aligned with the file; a
    // repeated token keeps its first id.
    impl->vocab.emplace(line, id++);
  }
  auto find = [&](const char* t) -> std::optional<int64_t> {
    auto it = impl->vocab.find(t);
    return it == impl->vocab.end() ? std::nullopt : std::optional<int64_t>(it->second);
  };
  auto unk = find("[UNK]"), cls = find("[CLS]"), sep = find("[SEP]");
  // All three are required because this format has no template of its own: the layout below is
  // fixed and needs the cls and sep ids.
  if (!unk || !cls || !sep) return util::err("vocabulary lacks [UNK], [CLS] or [SEP]");
  impl->unk_id = *unk;
  auto normalizer = std::make_unique<BertNormalizer>();
  // One switch drives both steps, the same coupling that parse_normalizer applies when
  // strip_accents is null.
  normalizer->lowercase = normalizer->accents = lowercase;
  impl->normalizer = std::move(normalizer);
  impl->pre_tokenizer = std::make_unique<BertPreTokenizer>();
  for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"})
    if (auto sid = find(special)) impl->added.push_back(AddedToken{special, *sid});
  impl->template_items = {TemplateItem{true, {*cls}, 0}, TemplateItem{}, TemplateItem{true, {*sep}, 0}};
  impl->pad_id = find("[PAD]").value_or(0);
  return Tokenizer(std::move(impl));
}

Encoding Tokenizer::encode(std::string_view text, size_t max_length) const {
  size_t specials = 0;
  // The text slot has no ids and adds nothing, so this is the room the special tokens need.
  for (const auto& item : impl_->template_items) specials += item.ids.size();
  std::vector<int64_t> body;
  if (max_length == 0) {
    body = impl_->all_ids(text);
  } else {
    // Room for special tokens is taken off first, so truncation cuts the text and not the closing
    // token: a limit of 256 with two specials keeps 254 text ids. A limit at or below the specials
    // leaves no text, and the subtraction can't wrap.
    body = impl_->first_ids(text, max_length > specials ? max_length - specials : 0);
  }

  Encoding enc;
  for (const auto& item : impl_->template_items) {
    const auto& ids = item.special ? item.ids : body;
    enc.ids.insert(enc.ids.end(), ids.begin(), ids.end());
    enc.type_ids.insert(enc.type_ids.end(), ids.size(), item.type_id);
  }
  if (max_length > 0 && enc.ids.size() > max_length) {  // a template longer than the limit
    enc.ids.resize(max_length);
    enc.type_ids.resize(max_length);
  }
  // Nothing is padded here, so every position is real and the mask is all ones. A caller that pads
  // a batch can use pad_id() and must extend the mask itself.
  enc.attention_mask.assign(enc.ids.size(), 1);
  return enc;
}

// Follows the same path as encode, but without the template or a length limit, so it shows only
// what the text itself produces.
std::vector<std::string> Tokenizer::word_pieces(std::string_view text) const {
  std::vector<int64_t> ids;
  impl_->split_added(
      text, [&](std::string_view segment) { impl_->text_ids(segment, ids); }, [&](int64_t id) { ids.push_back(id); });
  // The vocabulary maps text to id only, so the reverse map is built on every call, at a cost that
  // grows with the vocabulary and not with the text.
  std::unordered_map<int64_t, std::string> by_id;
  for (const auto& [token, id] : impl_->vocab) by_id.emplace(id, token);
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(by_id[id]);
  return out;
}

// An exact lookup in the vocabulary: the text isn't normalised, a continuing piece must be given
// with its prefix, and added tokens are found only if the vocabulary lists them too.
std::optional<int64_t> Tokenizer::token_id(const std::string& token) const {
  auto it = impl_->vocab.find(token);
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

int64_t Tokenizer::pad_id() const { return impl_->pad_id; }
size_t Tokenizer::vocab_size() const { return impl_->vocab.size(); }

}  // namespace indexer::text_embedding
