/*
 * Reads a picture's words with tesseract and turns them into plain text or Markdown. `read_words`
 * runs the program and hands its table to `parse_tsv`; the resulting word list feeds `full_text`
 * and `render_ocr_section`, which both work on line numbers and boxes. `extract_image_text` builds
 * the whole document, joining the file facts and pixel analysis with the picture model's text and
 * the OCR section. The functions share no state, so the word list and the outcome beside it carry
 * everything from one step to the next.
 */
#include "indexer/media/ocr.h"

#include "indexer/media/tools.h"
#include "indexer/media/vision.h"
#include "indexer/media/vlm.h"
#include "indexer/notes/processed.h"
#include "util/path_text.h"
#include "util/unicode_text.h"

#include <charconv>
#include <cstdlib>
#include <map>

namespace fs = std::filesystem;

namespace indexer::media::ocr {
namespace {

// Indexed [row][column] by `region_of`, so the rows run top to bottom and the columns left to
// right.
constexpr const char* kRegions[3][3] = {{"top-left", "top-center", "top-right"},
                                        {"middle-left", "center", "middle-right"},
                                        {"bottom-left", "bottom-center", "bottom-right"}};

// The whole text must be one number: "+7" gives 7, while "12px", "-3", an empty text and a number
// too big for 32 bits all give 0. from_chars takes no plus sign, hence the step before it.
uint32_t read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

// Returns -1 for an empty text or one with anything after the number, which `parse_tsv` then drops
// as too low a confidence. The copy gives strtof the closing zero byte that a string_view does not
// promise.
float read_float(std::string_view s) {
  std::string text(s);
  if (text.empty()) return -1;
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  return end == text.c_str() + text.size() ? v : -1;
}

// Empty pieces are kept, so a column keeps its index: "a,,b" gives three pieces and an empty text
// gives one. The pieces point into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Words grouped by line number (first appearance order within a group), groups by ascending number.
std::vector<std::pair<uint32_t, std::vector<const OcrWord*>>> line_groups(const std::vector<OcrWord>& words) {
  std::vector<std::pair<uint32_t, std::vector<const OcrWord*>>> groups;
  for (const auto& w : words) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == w.line; });
    if (it == groups.end()) {
      groups.push_back({w.line, {}});
      it = std::prev(groups.end());
    }
    // The groups point into `words`, so they hold only while that vector lives unchanged.
    it->second.push_back(&w);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return groups;
}

// The centre of the word's box decides. In an image 900 wide, a word at left 600 with width 100
// has its centre at 650, and 650 * 3 / 900 gives column 2, the right one. The cap at 2 keeps a
// centre on or past the edge inside the table, and an image without a size gets "center" instead
// of a division by zero.
const char* region_of(const OcrWord& w, uint32_t iw, uint32_t ih) {
  if (iw == 0 || ih == 0) return "center";
  uint32_t col = std::min<uint32_t>(((w.width / 2 + w.left) * 3) / iw, 2);
  uint32_t row = std::min<uint32_t>(((w.height / 2 + w.top) * 3) / ih, 2);
  return kRegions[row][col];
}

}  // namespace

std::vector<OcrWord> parse_tsv(std::string_view tsv) {
  std::vector<OcrWord> words;
  auto lines = split(tsv, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = split(line, '\t');
    // Columns up to index 11 are read below, so shorter rows, such as the empty piece after the
    // last newline, must go first.
    if (f.size() < 12) continue;
    int level = 0;
    std::string_view lv = f[0];
    auto [ptr, ec] = std::from_chars(lv.data() + (!lv.empty() && lv.front() == '+'), lv.data() + lv.size(), level);
    if (ec != std::errc() || ptr != lv.data() + lv.size() || level != 5) continue;
    float conf = read_float(f[10]);
    if (conf < 20) continue;
    std::string_view text = util::trim(f[11]);
    if (text.empty()) continue;
    // The values follow the field order of `OcrWord`; the line number comes from column 4 but
    // stands last. Most fields share one type, so a swap would still compile.
    words.push_back({std::string(text), read_u32(f[6]), read_u32(f[7]), read_u32(f[8]), read_u32(f[9]), conf,
                     read_u32(f[4])});
  }
  return words;
}

// A default `TesseractRead` means unavailable, which is what the bare `{}` returns below stand
// for.
TesseractRead read_words(const tools::Settings& settings, const fs::path& path) {
  using Outcome = TesseractRead::Outcome;
  auto program = tools::find_tesseract(settings);
  if (!program) return {};
  if (!util::is_valid_utf8(path.native())) return {};
  // One thread: the indexer works one file at a time, and OpenMP's spinning threads only slow a busy machine.
  util::process::Options options;
  options.env = {{"OMP_THREAD_LIMIT", "1"}};
  // The first mode that yields a word wins, so the order matters: 6 takes the picture as one block
  // of text, 11 looks for scattered text, 3 finds the layout itself. Results of different modes
  // are not merged.
  for (const char* psm : {"6", "11", "3"}) {
    auto out = tools::run_helper(settings, tools::Helper::tesseract,
                                 {program->native(), path.native(), "stdout", "-l", "eng", "--psm", psm, "tsv"}, options);
    if (!out) {
      if (out.error_kind() == util::ErrorKind::timed_out) return {Outcome::timed_out, {}};
      return {};  // a program that cannot start is no OCR at all
    }
    // A run that ends with a failure code counts like one without words: the next mode gets its
    // turn, and after the last one the outcome is still `read`.
    if (!out->success()) continue;
    auto words = parse_tsv(util::lossy_utf8(out->out));
    if (!words.empty()) return {Outcome::read, std::move(words)};
  }
  return {Outcome::read, {}};
}

std::optional<std::vector<OcrWord>> run_tesseract_tsv(const tools::Settings& settings, const fs::path& path) {
  TesseractRead read = read_words(settings, path);
  if (read.outcome == TesseractRead::Outcome::unavailable) return std::nullopt;
  // A member is not moved out by a plain return, so the move is spelled out.
  return std::move(read.words);
}

std::string full_text(const std::vector<OcrWord>& words) {
  std::string out;
  bool first_line = true;
  for (const auto& [line, group] : line_groups(words)) {
    if (!first_line) out += '\n';
    first_line = false;
    for (size_t i = 0; i < group.size(); ++i) {
      if (i) out += ' ';
      out += group[i]->text;
    }
  }
  return out;
}

std::string render_ocr_section(const std::vector<OcrWord>& words, uint32_t iw, uint32_t ih) {
  const size_t n = words.size();
  size_t chars = 0;
  float conf_sum = 0;
  std::vector<uint32_t> lines;
  for (const auto& w : words) {
    chars += util::count_chars(w.text);
    conf_sum += w.conf;
    if (std::find(lines.begin(), lines.end(), w.line) == lines.end()) lines.push_back(w.line);
  }
  std::string out = "## On-screen text\n\n";
  out += "- Words: " + std::to_string(n) + "\n";
  out += "- Characters (letters/digits in words): " + std::to_string(chars) + "\n";
  // One space is counted between neighbouring words, also across lines: three words of four
  // characters give 12 and 14. The test on `n` keeps n - 1 from wrapping round at zero.
  out += "- Characters including spaces: " + std::to_string(chars + (n ? n - 1 : 0)) + "\n";
  out += "- Lines: " + std::to_string(lines.size()) + "\n";
  out += "- Average OCR confidence: " + vision::whole(n ? conf_sum / static_cast<float>(n) : 0) + "%\n\n";
  out += "### Full text\n\n```\n" + std::string(util::trim(full_text(words))) + "\n```\n\n";
  out += "### Text map (what / where / size)\n\n";
  out += "| Text | Chars | Region | Box (x, y, w\u00d7h px) | Confidence |\n";
  out += "| --- | ---: | --- | --- | ---: |\n";
  // The table stops at 80 rows while the totals above cover all words; with 95 words the note
  // below it says 15 more.
  for (size_t i = 0; i < n && i < 80; ++i) {
    const auto& w = words[i];
    std::string escaped;
    // A bare pipe would end the table cell. Going byte by byte is fine for UTF-8, where no longer
    // character contains that byte.
    for (char c : w.text) escaped += c == '|' ? std::string("\\|") : std::string(1, c);
    out += "| " + escaped + " | " + std::to_string(util::count_chars(w.text)) + " | " + region_of(w, iw, ih) + " | " +
           std::to_string(w.left) + ", " + std::to_string(w.top) + " \u00b7 " + std::to_string(w.width) + "\u00d7" +
           std::to_string(w.height) + " | " + vision::whole(w.conf) + "% |\n";
  }
  if (n > 80) out += "\n_" + std::to_string(n - 80) + " more words omitted from the table._\n";
  out += "\n";
  return out;
}

// No tesseract, a timeout and a picture without words all come back as nullopt here.
std::optional<std::string> ocr_plain_text(const tools::Settings& settings, const fs::path& path) {
  auto words = run_tesseract_tsv(settings, path);
  if (!words || words->empty()) return std::nullopt;
  std::string text(util::trim(full_text(*words)));
  if (text.empty()) return std::nullopt;
  return text;
}

// The size serves just to name each word's region; with a zero in it every word is placed in
// "center".
std::optional<std::string> ocr_image_brief(const tools::Settings& settings, const fs::path& path, uint32_t width,
                                           uint32_t height) {
  auto words = run_tesseract_tsv(settings, path);
  if (!words || words->empty()) return std::nullopt;
  return render_ocr_section(*words, width, height);
}

// An unreadable file size or a failed pixel analysis ends in an error. A missing picture model or
// missing OCR does not: the document then says so in that section.
util::Result<std::string> extract_image_text(const tools::Settings& settings, const fs::path& path) {
  const std::string file_name = path.filename().native();
  const std::string name = util::is_valid_utf8(file_name) && !file_name.empty() ? file_name : "image";
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(path, ec);
  if (ec) return util::err(ec.message());
  auto profile = vision::analyze_image(path);
  if (!profile) return std::move(profile).take_error();
  const TesseractRead read = read_words(settings, path);

  std::string doc = "## File\n\n";
  doc += "- Name: `" + processed::name_on_one_line(name) + "`\n";
  doc += "- Format: " + profile->format + "\n";
  doc += "- Bytes: " + std::to_string(bytes) + "\n";
  doc += "- Pixels: " + std::to_string(profile->width) + "\u00d7" + std::to_string(profile->height) + " (" +
         vision::two_decimals(profile->megapixels) + " megapixels)\n\n";
  doc += vision::render_visual_markdown(*profile);
  if (auto vlm = vlm::describe_image(settings, path)) {
    doc += *vlm;
  } else {
    doc += "## Visual understanding\n\nNot installed. Open **Features \u2192 What's in a photo** (~0.5 to 2 GB, one "
           "time) for object names, a detailed caption, and smarter text (a picture in a watch folder is read again "
           "at the next start).\n\n";
  }
  // The order of these tests matters: a timeout also leaves the word list empty, and so does a
  // read that found nothing, so the outcome has to tell them apart.
  if (read.outcome == TesseractRead::Outcome::timed_out) {
    doc += "## On-screen text\n\nNot extracted: " + tools::timed_out_text(settings, tools::Helper::tesseract) +
           ". This picture is read again at the next start.\n\n";
  } else if (!read.words.empty()) {
    doc += render_ocr_section(read.words, profile->width, profile->height);
  } else if (read.outcome == TesseractRead::Outcome::read) {
    doc += "## On-screen text\n\nNo readable text found (photo without type, or very small type).\n\n";
  } else {
    doc += "## On-screen text\n\nNot extracted. Install **Text in images** in Features to map every word, character "
           "count, and position (a picture in a watch folder is read again at the next start).\n\n";
  }
  doc += "## Extract notes\n\n- Engine: local pixel analysis";
  // This looks for the program again and ignores how the read went, so Tesseract is named after a
  // timeout too.
  doc += tools::find_tesseract(settings) ? " + Tesseract OCR (offline). No cloud vision model.\n"
                                         : " only. Tesseract not installed.\n";
  return doc;
}

}  // namespace indexer::media::ocr
