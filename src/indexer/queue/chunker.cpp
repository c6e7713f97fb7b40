/*
 * Cuts a note into chunks for the index. clean_sections splits the text at its level-two headings,
 * drops sections of statistics and cleans the others by rules chosen from their heading; pack then
 * joins paragraphs up to a byte limit. semantic_chunk runs both steps, chunk_whole only the
 * packing. For edited notes, written_noise records which lines the cleaning removed, and
 * chunk_edited_note takes just those out before packing.
 */
#include "indexer/queue/chunker.h"

#include "util/unicode_text.h"

#include <array>
#include <map>
#include <utility>

namespace indexer::chunker {
namespace {

using util::contains;
using util::starts_with;
using util::trim;

constexpr std::string_view kSectionMarker = "## ";
constexpr float kOverlap = 0.2f;
constexpr std::string_view kSentenceSeparator = ". ";

// Sections that only hold statistics, file facts or layout data.
constexpr std::array<std::string_view, 8> kDroppedSections = {
    "visual appearance", "visual journal", "extract notes", "document stats",
    "file",              "where colors sit", "text map",    "objects and positions"};

struct Section {
  std::string heading;
  std::string body;  // trimmed
};

// Text ahead of the first heading becomes a section with an empty heading, and a heading without a
// body is kept. A line starting with ### does not match the marker, since its third character is
// not a space.
std::vector<Section> split_sections(std::string_view text) {
  std::vector<Section> sections;
  std::string heading;
  std::string body;
  auto close = [&] {
    std::string_view trimmed = trim(body);
    if (!heading.empty() || !trimmed.empty()) sections.push_back({std::move(heading), std::string(trimmed)});
    heading.clear();
    body.clear();
  };
  for (std::string_view line : util::split_lines(text)) {
    if (line.size() >= 3 && starts_with(line, kSectionMarker)) {
      close();
      heading = std::string(trim(line.substr(kSectionMarker.size())));
    } else {
      body.append(line);
      body.push_back('\n');
    }
  }
  close();
  return sections;
}

void append_line(std::string& out, std::string_view line) {
  if (!out.empty()) out.push_back('\n');
  out.append(line);
}

// Keeps the recognised words of a text-recognition section, dropping its word table and statistics.
std::string clean_ocr_section(std::string_view body) {
  std::string out;
  // Under the full text heading, lines other than table rows and noise are kept. Elsewhere a line
  // needs 13 bytes or more and no leading hyphen, which drops short fragments. skipping lasts from
  // a word table to the next level-three heading.
  bool full_text = false;
  bool skipping = false;
  for (std::string_view line : util::split_lines(body)) {
    const std::string_view t = trim(line);
    if (starts_with(t, "### Full text")) {
      full_text = true;
      skipping = false;
      continue;
    }
    if (t.empty()) {
      // Together with append_line's own line feed this keeps an empty line between paragraphs,
      // where split_paragraphs can later cut.
      if (!skipping && full_text && !out.empty()) out.push_back('\n');
      continue;
    }
    if (starts_with(t, "### Text map") || (starts_with(t, "|") && contains(t, "confidence"))) {
      skipping = true;
      full_text = false;
      continue;
    }
    const bool subheading = starts_with(t, "### ");
    if (skipping && !subheading) continue;
    skipping = false;
    if (subheading) full_text = false;
    if (starts_with(t, "|") || is_noise_line(t)) continue;
    if (full_text || (t.size() >= 13 && !starts_with(t, "-"))) append_line(out, t);
  }
  // If the rules above leave nothing, only noise lines are removed, so an unfamiliar layout can
  // still yield text.
  if (trim(out).empty()) return strip_noise_lines(body);
  return out;
}

// Keeps the picture model's caption lines, up to its object list or its own reading of the text.
std::string clean_picture_model_section(std::string_view body) {
  std::string out;
  for (std::string_view line : util::split_lines(body)) {
    const std::string_view t = trim(line);
    if (starts_with(t, "### Objects") || starts_with(t, "### Text read from the picture") ||
        starts_with(t, "### Text Florence"))
      break;
    if (t.empty() || starts_with(t, "### ") || starts_with(t, "|") || is_noise_line(t)) continue;
    const std::string lower = util::to_lower(t);
    if (contains(lower, "not installed") || contains(lower, "open **features")) continue;
    append_line(out, t);
  }
  return out;
}

std::string clean_sections(std::string_view text) {
  std::string joined;
  for (const Section& section : split_sections(text)) {
    const std::string h = util::to_lower(section.heading);
    bool dropped = false;
    // Compared by prefix against the lower-cased heading, so Document stats (PDF) is dropped as
    // well. Entries in the list must be lower case to match.
    for (std::string_view prefix : kDroppedSections) dropped = dropped || starts_with(h, prefix);
    if (dropped) continue;
    std::string cleaned;
    if (contains(h, "on-screen text") || contains(h, "ocr")) {
      cleaned = clean_ocr_section(section.body);
    } else if (starts_with(h, "visual understanding")) {
      cleaned = clean_picture_model_section(section.body);
    } else {
      cleaned = strip_noise_lines(section.body);
    }
    if (trim(cleaned).empty()) continue;
    if (!joined.empty()) joined.append("\n\n");
    if (!section.heading.empty()) {
      joined.append("## ").append(section.heading).append("\n\n");
    }
    joined.append(cleaned);
  }
  // A note made of dropped sections alone falls back to its whole text without noise lines.
  if (trim(joined).empty()) return strip_noise_lines(text);
  return joined;
}

std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> paragraphs;
  size_t start = 0;
  while (true) {
    const size_t sep = text.find("\n\n", start);
    const std::string_view piece = trim(text.substr(start, sep == std::string_view::npos ? std::string_view::npos
                                                                                         : sep - start));
    if (!piece.empty()) paragraphs.push_back(piece);
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return paragraphs;
}

// Pieces of at most kMaxChunkBytes, each cut after the last white space that fits, or inside a word
// longer than that at a character boundary.
std::vector<std::string_view> cut_at_words(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (text.size() > kMaxChunkBytes) {
    size_t cut = text.find_last_of(" \t\n\r", kMaxChunkBytes);
    if (cut == std::string_view::npos || cut == 0) {
      // Stepping back over UTF-8 continuation bytes (10xxxxxx) keeps a character whole: if the
      // limit falls between the two bytes of é, the cut moves back one and é opens the next piece.
      cut = kMaxChunkBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      // Reached only by a run of stray continuation bytes. Cutting at the limit keeps the piece
      // from being empty, without which the loop would not end.
      if (cut == 0) cut = kMaxChunkBytes;
    }
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
    const size_t next = text.find_first_not_of(" \t\n\r");
    text.remove_prefix(next == std::string_view::npos ? text.size() : next);
  }
  if (!text.empty() || pieces.empty()) pieces.push_back(text);
  return pieces;
}

// Builds chunks one paragraph at a time: buffer_ holds the open chunk, heading_ the latest heading
// seen and chunks_ the closed ones. Paragraphs must be added in reading order, and finish must
// come last, as it closes the buffer and moves the chunks out.
class Packer {
 public:
  void add(std::string_view p) {
    if (starts_with(p, "#")) {
      const size_t hashes = p.find_first_not_of('#');
      heading_ = {std::string(trim(hashes == std::string_view::npos ? std::string_view() : p.substr(hashes)))};
    }
    if (buffer_.size() + (buffer_.empty() ? 0 : 2) + p.size() <= kMaxChunkBytes) {
      if (!buffer_.empty()) buffer_.append("\n\n");
      buffer_.append(p);
      return;
    }
    if (!buffer_.empty()) {
      emit(heading_);
      // emit leaves buffer_ unchanged, so the overlap can still be taken from it.
      std::string next = overlap_of(buffer_);
      next.append("\n\n").append(p);
      buffer_ = std::move(next);
      return;
    }
    // A paragraph too long on its own is cut at sentence ends, without overlap; a sentence too long on
    // its own is cut at word boundaries.
    size_t start = 0;
    while (true) {
      const size_t sep = p.find(kSentenceSeparator, start);
      const std::string_view sentence =
          p.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
      const std::vector<std::string_view> pieces = cut_at_words(sentence);
      // Only a sentence's first piece may join the open chunk. Joining a later piece would put the
      // separator's full stop in the middle of a sentence.
      for (size_t k = 0; k < pieces.size(); ++k) {
        const std::string_view s = pieces[k];
        if (buffer_.empty()) {
          buffer_.assign(s);
        } else if (k == 0 && buffer_.size() + kSentenceSeparator.size() + s.size() <= kMaxChunkBytes) {
          buffer_.append(kSentenceSeparator).append(s);
        } else {
          emit(heading_);
          buffer_.assign(s);
        }
      }
      if (sep == std::string_view::npos) break;
      start = sep + kSentenceSeparator.size();
    }
  }

  std::vector<TextChunk> finish() {
    if (!trim(buffer_).empty()) {
      emit(buffer_.size() >= kMinHeadedFinalChunkBytes ? heading_ : std::vector<std::string>{});
    }
    return std::move(chunks_);
  }

 private:
  // The last fifth of the words of a closed chunk, which open the next one.
  static std::string overlap_of(std::string_view buffer) {
    const std::vector<std::string_view> words = util::split_white_space(buffer);
    // The product is cut down to a whole number: 50 words give 10, and 4 words give 0, so a very
    // short chunk passes nothing on.
    const auto k = static_cast<size_t>(static_cast<float>(words.size()) * kOverlap);
    std::string overlap;
    for (size_t i = words.size() - k; i < words.size(); ++i) {
      if (!overlap.empty()) overlap.push_back(' ');
      overlap.append(words[i]);
    }
    return overlap;
  }

  void emit(const std::vector<std::string>& heading) {
    const std::string_view content = trim(buffer_);
    // A buffer of nothing but white space would make an empty, meaningless chunk.
    if (content.empty()) return;
    // The third value is the buffer's bytes divided by four, rounded up: 10 bytes give 13 / 4 = 3.
    // The last is the chunk's position counted from 0, as the size is read before the push.
    chunks_.push_back(TextChunk{std::string(content), heading, (buffer_.size() + 3) / 4, chunks_.size()});
  }

  std::string buffer_;
  std::vector<std::string> heading_;
  std::vector<TextChunk> chunks_;
};

std::vector<TextChunk> pack(std::string_view text) {
  Packer packer;
  for (std::string_view p : split_paragraphs(text)) packer.add(p);
  return packer.finish();
}

}  // namespace

// Expects a trimmed line: a leading space would hide a table row or a line that starts with
// confidence. Brightness: 40% is noise, while a sentence that merely mentions brightness stays.
bool is_noise_line(std::string_view line) {
  if (line.empty()) return false;
  if (line.front() == '|') return true;
  const std::string lower = util::to_lower(line);
  if (contains(lower, "brightness") && (contains(lower, "%") || contains(lower, "`"))) return true;
  for (std::string_view marker : {"dominant colors", "color temperature", "where colors sit", "3\u00d73", "3x3"}) {
    if (contains(lower, marker)) return true;
  }
  if (contains(line, "`#") && (contains(lower, "brightness") || contains(lower, "px"))) return true;
  return starts_with(lower, "confidence");
}

std::string strip_noise_lines(std::string_view text) {
  std::string out;
  // A flag is needed because a kept blank first line leaves out empty, yet its line feed must
  // still follow.
  bool first = true;
  for (std::string_view line : util::split_lines(text)) {
    if (is_noise_line(trim(line))) continue;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

std::vector<TextChunk> semantic_chunk(std::string_view text) { return pack(clean_sections(text)); }

std::vector<TextChunk> chunk_whole(std::string_view text) { return pack(text); }

// Counts how often each trimmed line survives the cleaning and collects the rest. If a line stands
// three times in the note and once in the cleaned text, the first is matched and two go into the
// noise.
std::string written_noise(std::string_view note) {
  std::map<std::string_view, size_t> kept;
  // Must be a named variable, because the map's keys are views into it.
  const std::string cleaned = clean_sections(note);
  for (std::string_view line : util::split_lines(cleaned)) ++kept[trim(line)];
  std::string noise;
  for (std::string_view line : util::split_lines(note)) {
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    if (auto it = kept.find(t); it != kept.end() && it->second > 0) {
      --it->second;
      continue;
    }
    noise.append(t).push_back('\n');
  }
  return noise;
}

// Removes each recorded line at most as often as it was recorded. With a table row recorded once
// and present twice, the first goes and the second stays. Sections are not cleaned again, so a
// line added later is kept even when is_noise_line would match it.
std::vector<TextChunk> chunk_edited_note(std::string_view text, std::string_view noise) {
  std::map<std::string_view, size_t> dropped;
  for (std::string_view line : util::split_lines(noise))
    if (!trim(line).empty()) ++dropped[trim(line)];
  std::string kept;
  for (std::string_view line : util::split_lines(text)) {
    if (auto it = dropped.find(trim(line)); it != dropped.end() && it->second > 0) {
      --it->second;
      continue;
    }
    kept.append(line).push_back('\n');
  }
  return pack(kept);
}

}  // namespace indexer::chunker
