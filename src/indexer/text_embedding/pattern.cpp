/*
 * Finds literal or regular-expression matches in text and cuts the text up around them. Oniguruma
 * is opened at run time through dlopen, and its functions are reached through the table that
 * onig() returns. A Pattern holds either a literal or a compiled expression, and a null regex_
 * selects the literal search. find_all yields byte ranges in ascending order, and split_text
 * relies on that order to cover the text with pieces before it applies the chosen behavior.
 */
#include "indexer/text_embedding/pattern.h"

#include "util/private_module.h"

#include <dlfcn.h>
#include <oniguruma.h>

#include <mutex>
#include <optional>

namespace indexer::text_embedding {
namespace {

// Oniguruma, opened with local symbol scope: its exported POSIX names (regcomp, regexec) must not replace
// the C library's for the rest of the process.
struct Onig {
  decltype(&onig_initialize) initialize = nullptr;
  decltype(&onig_new) compile = nullptr;
  decltype(&onig_free) free = nullptr;
  decltype(&onig_search) search = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* syntax = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

util::Result<Onig> open_onig() {
  const util::Error missing = util::err("regular expressions need the Oniguruma library (libonig5)");
  void* h = dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
  if (!h) return missing;
  Onig o;
  // OnigDefaultSyntax is a variable holding a pointer, so its address is read through once more
  // below; OnigEncodingUTF8 is the encoding object itself, so its address is the value.
  auto* syntax = static_cast<OnigSyntaxType**>(dlsym(h, "OnigDefaultSyntax"));
  o.utf8 = static_cast<OnigEncoding>(dlsym(h, "OnigEncodingUTF8"));
  const bool bound = bind(h, "onig_initialize", o.initialize) && bind(h, "onig_new", o.compile) &&
                     bind(h, "onig_free", o.free) && bind(h, "onig_search", o.search) &&
                     bind(h, "onig_region_new", o.region_new) && bind(h, "onig_region_free", o.region_free) &&
                     bind(h, "onig_error_code_to_str", o.error_text) && syntax && *syntax && o.utf8;
  if (!bound) {
    dlclose(h);
    return missing;
  }
  o.syntax = *syntax;
  OnigEncoding encodings[] = {o.utf8};
  o.initialize(encodings, 1);
  return o;
}

util::Result<const Onig*> onig() { return util::kept_module<Onig>(open_onig); }

// Length of a character from its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A byte that
// cannot start a character gives 1, so find_all moves forward in malformed text too.
size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

util::Result<std::shared_ptr<Pattern>> Pattern::literal(std::string text) {
  std::shared_ptr<Pattern> p(new Pattern());
  p->literal_ = std::move(text);
  return p;
}

util::Result<std::shared_ptr<Pattern>> Pattern::regex(const std::string& expression) {
  auto opened = onig();
  if (!opened) return std::move(opened).take_error();
  const Onig& lib = **opened;
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  auto* begin = reinterpret_cast<const OnigUChar*>(expression.data());
  int rc = lib.compile(&re, begin, begin + expression.size(), ONIG_OPTION_NONE, lib.utf8, lib.syntax, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    lib.error_text(message, rc, &info);
    return util::err("invalid pattern " + expression + ": " + reinterpret_cast<char*>(message));
  }
  std::shared_ptr<Pattern> p(new Pattern());
  // The pattern now owns the compiled expression; its destructor frees it.
  p->regex_ = re;
  return p;
}

Pattern::~Pattern() {
  if (regex_) (*onig())->free(static_cast<OnigRegex>(regex_));  // compiled, so the library is open
}

std::vector<std::pair<size_t, size_t>> Pattern::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  if (!regex_) {
    // An empty literal is found at any position and would never advance the search below.
    if (literal_.empty()) return out;
    for (size_t pos = text.find(literal_); pos != std::string_view::npos; pos = text.find(literal_, pos + literal_.size()))
      out.emplace_back(pos, pos + literal_.size());
    return out;
  }
  const Onig& lib = **onig();
  auto re = static_cast<OnigRegex>(regex_);
  OnigRegion* region = lib.region_new();
  auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = str + text.size();
  size_t pos = 0;
  while (pos <= text.size()) {
    // The whole text is passed with a later start, so look-behind sees what precedes pos, and the
    // region's offsets count from the start of the text.
    int r = lib.search(re, str, end, str + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // no match (or a search error, treated alike)
    size_t b = static_cast<size_t>(region->beg[0]), e = static_cast<size_t>(region->end[0]);
    out.emplace_back(b, e);
    if (e > b) {
      pos = e;
    } else {
      if (b >= text.size()) break;
      // Steps over one whole character after an empty match: the same match would otherwise come
      // back for ever, and a step of one byte could land inside a character.
      pos = b + utf8_char_len(static_cast<unsigned char>(text[b]));
    }
  }
  lib.region_free(region, 1);
  return out;
}

// For "a--b" with matches [1, 2) and [2, 3) and no invert, Removed gives a, b; Isolated gives a,
// -, -, b; Contiguous gives a, --, b; MergedWithPrevious gives a-, -, b; MergedWithNext gives a,
// -, -b.
std::vector<std::string> split_text(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches,
                                    SplitBehavior behavior, bool invert) {
  // Cover the text with (range, is_delimiter) pieces.
  struct Piece {
    size_t begin, end;
    bool match;
  };
  std::vector<Piece> pieces;
  size_t prev = 0;
  for (auto [b, e] : matches) {
    // With invert the gaps carry the delimiter flag and the matches are the text between.
    if (b > prev) pieces.push_back({prev, b, invert});
    pieces.push_back({b, e, !invert});
    prev = e;
  }
  if (prev < text.size()) pieces.push_back({prev, text.size(), invert});

  std::vector<std::string> out;
  auto emit = [&](size_t b, size_t e) {
    // Empty matches still act as delimiters but add no string of their own to the result.
    if (e > b) out.emplace_back(text.substr(b, e - b));
  };
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const auto& p : pieces)
        if (!p.match) emit(p.begin, p.end);
      break;
    case SplitBehavior::Isolated:
      for (const auto& p : pieces) emit(p.begin, p.end);
      break;
    case SplitBehavior::Contiguous: {
      size_t i = 0;
      while (i < pieces.size()) {
        size_t j = i + 1;
        if (pieces[i].match)
          while (j < pieces.size() && pieces[j].match) ++j;
        emit(pieces[i].begin, pieces[j - 1].end);
        i = j;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      // A delimiter joins the piece before it.
      std::optional<std::pair<size_t, size_t>> open;
      for (const auto& p : pieces) {
        if (p.match && open) {
          open->second = p.end;
          emit(open->first, open->second);
          open.reset();
        } else if (p.match) {
          // No piece is open, either at the start or after another delimiter, so this delimiter
          // stands alone.
          emit(p.begin, p.end);
        } else {
          if (open) emit(open->first, open->second);
          open = std::make_pair(p.begin, p.end);
        }
      }
      if (open) emit(open->first, open->second);
      break;
    }
    case SplitBehavior::MergedWithNext: {
      // A delimiter starts the piece after it.
      std::optional<size_t> start;
      for (const auto& p : pieces) {
        if (p.match) {
          if (start) emit(*start, p.begin);
          start = p.begin;
        } else {
          emit(start.value_or(p.begin), p.end);
          start.reset();
        }
      }
      // A delimiter at the end has nothing to join, so it is emitted by itself.
      if (start) emit(*start, text.size());
      break;
    }
  }
  return out;
}

}  // namespace indexer::text_embedding
