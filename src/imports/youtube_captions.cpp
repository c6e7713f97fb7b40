#include "imports/youtube_captions.h"

#include "imports/text_answer.h"

#include "util/unicode_text.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

namespace imports::youtube {
namespace {

constexpr size_t kMaxCaptionBytes = 32u << 20;
constexpr const char* kCaptionsTooLarge = "The captions of this video are larger than 32 MiB and were not imported.";
constexpr const char* kCaptionsNotText = "Could not read this video's captions: the caption track is not text.";

// Not decode_references: caption text is decoded by chained replacements ("&amp;#39;" ends as "'"), which a
// one-pass decoder that never looks at its own output must not do for pages and titles.
// One caption element's text appended to `out` as the five replacements in a row, line feeds to blanks and
// repeated markup removal would leave it, in one scan that writes each byte at most once:
// - "&amp;" is decoded first, and the "&" it gives may begin one of the other four ("&amp;lt;" is "<"); nothing
//   is decoded twice;
// - a span from a "<" through the first ">" after it goes; a "<" with no ">" after it stays, with the rest.
void append_caption_text(std::string_view in, std::string& out) {
  static constexpr std::pair<std::string_view, char> kAfterAmpersand[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"#39;", '\''}, {"quot;", '"'}};
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '>', '\n'}) t[c] = true;
    return t;
  }();
  const size_t start = out.size();
  out.resize(start + in.size());  // decoding and removal only ever shorten the text
  char* const base = out.data();
  size_t w = start;
  std::optional<size_t> open;  // where an unmatched "<" was written
  for (size_t i = 0; i < in.size();) {
    size_t run = i;
    while (run < in.size() && !kSpecial[static_cast<unsigned char>(in[run])]) ++run;
    std::memcpy(base + w, in.data() + i, run - i);
    w += run - i;
    if (run == in.size()) break;
    char c = in[run];
    i = run + 1;
    if (c == '&') {
      if (in.substr(i, 4) == "amp;") i += 4;
      for (const auto& [name, decoded] : kAfterAmpersand) {
        if (in.substr(i, name.size()) == name) {
          c = decoded;
          i += name.size();
          break;
        }
      }
    } else if (c == '\n') {
      c = ' ';
    }
    base[w++] = c;
    if (c == '<' && !open) {
      open = w - 1;
    } else if (c == '>' && open) {
      w = *open;
      open.reset();
    }
  }
  out.resize(w);
}

}  // namespace

std::string plain_from_timedtext_xml(const std::string& xml) {
  // One scan: a hostile track of millions of references or tags must cost what reading it costs.
  const std::string_view all(xml);
  std::string result;
  for (size_t at = 0;;) {
    // "<text[^>]*>(.*?)</text>": when the first "<text" has no match, no later one has either.
    const size_t open = all.find("<text", at);
    if (open == std::string_view::npos) break;
    const size_t start = all.find('>', open + 5);
    if (start == std::string_view::npos) break;
    const size_t end = all.find("</text>", start + 1);
    if (end == std::string_view::npos) break;
    at = end + 7;

    const size_t before = result.size();
    if (before > 0) result += ' ';
    const size_t piece_at = result.size();
    append_caption_text(all.substr(start + 1, end - start - 1), result);
    const std::string_view piece = util::trim(std::string_view(result).substr(piece_at));
    if (piece.empty()) {
      result.resize(before);
      continue;
    }
    std::memmove(result.data() + piece_at, piece.data(), piece.size());
    result.resize(piece_at + piece.size());
  }
  return result;
}

util::Result<std::optional<std::string>> fetch_captions(const CaptionTrack& track, const util::http::Options& client) {
  auto answer =
      fetch(track.url, client, kCaptionsTooLarge, track.listed ? "Could not fetch this video's captions: " : "");
  if (!answer.ok() && track.listed) return std::move(answer).take_error();
  if (!answer.ok()) return std::optional<std::string>();
  // The same refusal as for pages: a track that is not text would become a note of binary noise.
  auto text = text_answer::read(answer->body, answer->content_type, kMaxCaptionBytes);
  if (!text.ok() && !track.listed) return std::optional<std::string>();
  if (!text.ok() && text.error_kind() == util::ErrorKind::too_large) {
    return util::err(kCaptionsTooLarge, util::ErrorKind::too_large);
  }
  if (!text.ok()) return util::err(kCaptionsNotText, text.error_kind());
  return std::optional<std::string>(plain_from_timedtext_xml(*text));
}

}  // namespace imports::youtube
